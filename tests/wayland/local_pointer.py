#!/usr/bin/python3
"""The local user's mouse, for the tests: a remote-desktop session of its
own on the session bus moves the pointer back and forth by 40 px every
50 ms until SIGTERM. Prints "moving" once it has moved."""
import signal

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method, args,
                         GLib.VariantType.new(reply) if reply else None, 0, -1, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               reply="(o)")[0]
iface = "org.gnome.Mutter.RemoteDesktop.Session"
call(session, iface, "Start")
loop = GLib.MainLoop()
step = [0]


def move():
    dx = 40.0 if step[0] % 2 == 0 else -40.0
    call(session, iface, "NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, 0.0)))
    step[0] += 1
    if step[0] == 4:
        print("moving", flush=True)
    return True


GLib.timeout_add(50, move)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
loop.run()
call(session, iface, "Stop")
