#!/usr/bin/env python3
"""Input for desktop tests on a headless GNOME Shell, through Mutter's remote-desktop interface on
the session bus: starts a remote-desktop session, moves the pointer a little, presses and releases
Shift, and stops the session. Prints "ok" when the shell took the input.

usage: gnome_remote_input.py
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
SESSION_IFACE = "org.gnome.Mutter.RemoteDesktop.Session"
SHIFT_KEYCODE = 42  # evdev KEY_LEFTSHIFT


def call(bus, path, iface, method, args=None, reply=None):
    return bus.call_sync(BUS_NAME, path, iface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NO_AUTO_START, 30000, None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (session,) = call(bus, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                      "CreateSession", None, "(o)").unpack()
    call(bus, session, SESSION_IFACE, "Start")
    call(bus, session, SESSION_IFACE, "NotifyPointerMotionRelative",
         GLib.Variant("(dd)", (5.0, 3.0)))
    for pressed in (True, False):
        call(bus, session, SESSION_IFACE, "NotifyKeyboardKeycode",
             GLib.Variant("(ub)", (SHIFT_KEYCODE, pressed)))
    call(bus, session, SESSION_IFACE, "Stop")
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
