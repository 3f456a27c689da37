#!/usr/bin/env python3
"""Prints one line for every open of FILE (by any process) until ended: `count-opens.py FILE`.
Each line is `open <ms>`, with the wall-clock time (ms since 1970) at which the open was read.

Watches FILE's folder with inotify, so a file replaced by rename is still followed."""
import ctypes
import os
import struct
import sys
import time

IN_OPEN = 0x00000020
libc = ctypes.CDLL(None, use_errno=True)

path = os.path.abspath(sys.argv[1])
folder, name = os.path.split(path)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_OPEN) < 0:
    sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
print("ready", flush=True)
header = struct.Struct("iIII")
while True:
    data = os.read(fd, 65536)
    offset = 0
    while offset < len(data):
        _wd, mask, _cookie, length = header.unpack_from(data, offset)
        event_name = data[offset + header.size : offset + header.size + length].rstrip(b"\0").decode(errors="replace")
        offset += header.size + length
        if mask & IN_OPEN and event_name == name:
            print(f"open {time.time() * 1000:.3f}", flush=True)
