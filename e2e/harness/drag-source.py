#!/usr/bin/env python3
"""A file-drag source for X11, driven by a real pointer (xdotool) like a file manager's.

Usage: drag-source.py X Y PATH...   (the display comes from $DISPLAY)

Maps a small window at X,Y and prints "ready WINDOW". A press of the first button on it starts
dragging PATH... as text/uri-list over the XDND protocol (version 5): while the button is held,
the window under the pointer that declares XdndAware gets XdndEnter and XdndPosition, and the
release sends XdndDrop to it (XdndLeave when it never accepted). The data is served on request
at any time. Each step is printed on a line of its own ("enter WINDOW", "status accepted",
"drop", "leave", "finished accepted"); the program ends after XdndFinished or 60 s.
"""
import ctypes
import ctypes.util
import signal
import sys
import urllib.parse

BUTTON_PRESS, BUTTON_RELEASE, MOTION_NOTIFY = 4, 5, 6
SELECTION_REQUEST, SELECTION_NOTIFY, CLIENT_MESSAGE = 30, 31, 33
BUTTON_PRESS_MASK, BUTTON_RELEASE_MASK, POINTER_MOTION_MASK = 1 << 2, 1 << 3, 1 << 6
EXPOSURE_MASK = 1 << 15
PROP_MODE_REPLACE = 0
ANY_PROPERTY_TYPE = 0
XDND_VERSION = 5

Window = Atom = Time = ctypes.c_ulong


class XAny(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window)]


class XButton(ctypes.Structure):  # also the layout of a motion event up to `state`
    _fields_ = XAny._fields_ + [("root", Window), ("subwindow", Window), ("time", Time),
                                ("x", ctypes.c_int), ("y", ctypes.c_int),
                                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int),
                                ("state", ctypes.c_uint), ("button", ctypes.c_uint)]


class ClientData(ctypes.Union):
    _fields_ = [("b", ctypes.c_char * 20), ("s", ctypes.c_short * 10), ("l", ctypes.c_long * 5)]


class XClient(ctypes.Structure):
    _fields_ = XAny._fields_ + [("message_type", Atom), ("format", ctypes.c_int), ("data", ClientData)]


class XSelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", Window), ("requestor", Window),
                ("selection", Atom), ("target", Atom), ("property", Atom), ("time", Time)]


class XSelection(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", Window), ("selection", Atom),
                ("target", Atom), ("property", Atom), ("time", Time)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xany", XAny), ("xbutton", XButton), ("xclient", XClient),
                ("xselectionrequest", XSelectionRequest), ("xselection", XSelection),
                ("pad", ctypes.c_long * 24)]


def load_x11():
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    p, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
    signatures = {
        "XOpenDisplay": (p, [ctypes.c_char_p]),
        "XDefaultRootWindow": (ul, [p]),
        "XInternAtom": (ul, [p, ctypes.c_char_p, i]),
        "XCreateSimpleWindow": (ul, [p, ul, i, i, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ul, ul]),
        "XSelectInput": (i, [p, ul, ctypes.c_long]),
        "XMapRaised": (i, [p, ul]),
        "XStoreName": (i, [p, ul, ctypes.c_char_p]),
        "XNextEvent": (i, [p, ctypes.POINTER(XEvent)]),
        "XSendEvent": (i, [p, ul, i, ctypes.c_long, ctypes.POINTER(XEvent)]),
        "XFlush": (i, [p]),
        "XSync": (i, [p, i]),
        "XSetSelectionOwner": (i, [p, ul, ul, ul]),
        "XChangeProperty": (i, [p, ul, ul, ul, i, i, ctypes.c_char_p, i]),
        "XQueryPointer": (i, [p, ul, ctypes.POINTER(ul), ctypes.POINTER(ul), ctypes.POINTER(i), ctypes.POINTER(i),
                              ctypes.POINTER(i), ctypes.POINTER(i), ctypes.POINTER(ctypes.c_uint)]),
        "XGetWindowProperty": (i, [p, ul, ul, ctypes.c_long, ctypes.c_long, i, ul, ctypes.POINTER(ul),
                                   ctypes.POINTER(i), ctypes.POINTER(ul), ctypes.POINTER(ul),
                                   ctypes.POINTER(ctypes.c_void_p)]),
        "XFree": (i, [p]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(x11, name)
        fn.restype, fn.argtypes = restype, argtypes
    return x11


def say(*words):
    print(*words, flush=True)


class DragSource:
    def __init__(self, x11, display, x, y, paths):
        self.x11, self.display = x11, display
        atom = lambda name: x11.XInternAtom(display, name.encode(), 0)
        self.atoms = {n: atom(n) for n in ("XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave",
                                           "XdndDrop", "XdndFinished", "XdndSelection", "XdndActionCopy",
                                           "text/uri-list")}
        self.data = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()
        self.root = x11.XDefaultRootWindow(display)
        self.window = x11.XCreateSimpleWindow(display, self.root, x, y, 100, 80, 1, 0, 0xd0d0d0)
        x11.XStoreName(display, self.window, b"drag source")
        x11.XSelectInput(display, self.window,
                         BUTTON_PRESS_MASK | BUTTON_RELEASE_MASK | POINTER_MOTION_MASK | EXPOSURE_MASK)
        x11.XMapRaised(display, self.window)
        x11.XSync(display, 0)
        self.dragging = False
        self.target = 0
        self.accepted = False

    def aware(self, window):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.x11.XGetWindowProperty(self.display, window, self.atoms["XdndAware"], 0, 1, 0,
                                             ANY_PROPERTY_TYPE, ctypes.byref(kind), ctypes.byref(fmt),
                                             ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if data:
            self.x11.XFree(data)
        return status == 0 and count.value > 0

    def window_under_pointer(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.x11.XQueryPointer(self.display, self.root, ctypes.byref(root), ctypes.byref(child),
                               *[ctypes.byref(v) for v in ints], ctypes.byref(mask))
        window = child.value
        return window if window and window != self.window and self.aware(window) else 0

    def send(self, kind, *longs):
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = self.target
        event.xclient.message_type = self.atoms[kind]
        event.xclient.format = 32
        event.xclient.data.l[0] = self.window
        for index, value in enumerate(longs, start=1):
            event.xclient.data.l[index] = value
        self.x11.XSendEvent(self.display, self.target, 0, 0, ctypes.byref(event))
        self.x11.XFlush(self.display)

    def leave_target(self):
        if self.target:
            self.send("XdndLeave", 0)
            say("leave")
        self.target, self.accepted = 0, False

    def on_motion(self, event):
        target = self.window_under_pointer()
        if target != self.target:
            self.leave_target()
            self.target = target
            if target:
                self.send("XdndEnter", XDND_VERSION << 24, self.atoms["text/uri-list"], 0, 0)
                say("enter", hex(target))
        if self.target:
            point = (event.x_root << 16) | (event.y_root & 0xFFFF)
            self.send("XdndPosition", 0, point, event.time, self.atoms["XdndActionCopy"])

    def serve(self, request):
        reply = XEvent()
        reply.xselection.type = SELECTION_NOTIFY
        reply.xselection.requestor = request.requestor
        reply.xselection.selection = request.selection
        reply.xselection.target = request.target
        reply.xselection.time = request.time
        reply.xselection.property = 0
        if request.target == self.atoms["text/uri-list"]:
            prop = request.property or request.target
            self.x11.XChangeProperty(self.display, request.requestor, prop, request.target, 8,
                                     PROP_MODE_REPLACE, self.data, len(self.data))
            reply.xselection.property = prop
        self.x11.XSendEvent(self.display, request.requestor, 0, 0, ctypes.byref(reply))
        self.x11.XFlush(self.display)

    def run(self):
        say("ready", hex(self.window))
        event = XEvent()
        while True:
            self.x11.XNextEvent(self.display, ctypes.byref(event))
            kind = event.type
            if kind == BUTTON_PRESS and event.xbutton.button == 1 and not self.dragging:
                self.dragging = True
                self.x11.XSetSelectionOwner(self.display, self.atoms["XdndSelection"], self.window,
                                            event.xbutton.time)
                say("press")
            elif kind == MOTION_NOTIFY and self.dragging:
                self.on_motion(event.xbutton)
            elif kind == BUTTON_RELEASE and event.xbutton.button == 1 and self.dragging:
                self.dragging = False
                if self.target and self.accepted:
                    self.send("XdndDrop", 0, event.xbutton.time)
                    say("drop")
                else:
                    self.leave_target()
                    return 1
            elif kind == CLIENT_MESSAGE:
                message = event.xclient
                if message.message_type == self.atoms["XdndStatus"] and message.data.l[0] == self.target:
                    accepted = bool(message.data.l[1] & 1)
                    if accepted != self.accepted:
                        say("status", "accepted" if accepted else "refused")
                    self.accepted = accepted
                elif message.message_type == self.atoms["XdndFinished"]:
                    say("finished", "accepted" if message.data.l[1] & 1 else "refused")
                    return 0
            elif kind == SELECTION_REQUEST:
                self.serve(event.xselectionrequest)


def main() -> int:
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    x11 = load_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    signal.alarm(60)
    return DragSource(x11, display, x, y, paths).run()


if __name__ == "__main__":
    sys.exit(main())
