#!/usr/bin/python3
# A stand-in screensaver service on the session bus that answers GetActive with the first argument
# ("active" or anything else for inactive).
import sys

from gi.repository import Gio, GLib

ACTIVE = len(sys.argv) > 1 and sys.argv[1] == "active"
XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
  </interface>
</node>
"""


def on_call(conn, sender, path, iface, method, params, invocation):
    invocation.return_value(GLib.Variant("(b)", (ACTIVE,)))


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/ScreenSaver", node.interfaces[0], on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
