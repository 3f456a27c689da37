#!/usr/bin/env python3
"""Tells whether a tray host manages the system tray on $DISPLAY: prints the window that owns
the screen's `_NET_SYSTEM_TRAY_S<n>` selection (0 when none) and exits 0 when there is one,
1 when there is none, 2 when the display cannot be opened."""
import ctypes
import ctypes.util
import os
import sys


def main() -> int:
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    display = x11.XOpenDisplay(None)
    if not display:
        print(f"cannot open display {os.environ.get('DISPLAY', '')!r}", file=sys.stderr)
        return 2
    try:
        screen = x11.XDefaultScreen(display)
        selection = x11.XInternAtom(display, f"_NET_SYSTEM_TRAY_S{screen}".encode(), 0)
        owner = x11.XGetSelectionOwner(display, selection)
        print(owner)
        return 0 if owner else 1
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())
