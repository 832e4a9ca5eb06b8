#!/usr/bin/python3
# A stand-in for what GNOME Shell and Mutter answer on the session bus, for tests of the GNOME
# backend: the focused-window object of Q9's extension, the shell's extension information, Mutter's
# idle monitor and the shell's screensaver. Every call re-reads the JSON file given as the first
# argument, so a test changes the answers by rewriting it:
#   {"focus": [found, wm_class, app_id, pid, title] or null (the extension's object is missing),
#    "extension": {"state": 2.0, "error": "..."} or null (not installed),
#    "idle_ms": 1234 or null (no idle monitor), "screensaver": true, false or null (none)}
# Prints "ready" once the names are owned.
import json
import sys

from gi.repository import Gio, GLib

STATE = sys.argv[1]
XML = """
<node>
  <interface name="org.q9.FocusedWindow">
    <method name="Get">
      <arg type="b" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="u" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.Shell.Extensions">
    <method name="GetExtensionInfo">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.Mutter.IdleMonitor">
    <method name="GetIdletime"><arg type="t" direction="out"/></method>
  </interface>
  <interface name="org.gnome.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
  </interface>
</node>
"""
NAMES = ["org.gnome.Shell", "org.gnome.Mutter.IdleMonitor", "org.gnome.ScreenSaver"]
OBJECTS = {
    "org.q9.FocusedWindow": "/org/q9/FocusedWindow",
    "org.gnome.Shell.Extensions": "/org/gnome/Shell",
    "org.gnome.Mutter.IdleMonitor": "/org/gnome/Mutter/IdleMonitor/Core",
    "org.gnome.ScreenSaver": "/org/gnome/ScreenSaver",
}


def unknown(invocation):
    invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "no such method")


def on_call(conn, sender, path, iface, method, params, invocation):
    with open(STATE) as f:
        state = json.load(f)
    if iface == "org.q9.FocusedWindow":
        focus = state.get("focus")
        if focus is None:
            return unknown(invocation)
        return invocation.return_value(GLib.Variant("(bssus)", tuple(focus)))
    if iface == "org.gnome.Shell.Extensions":
        ext = state.get("extension") or {}
        info = {"state": GLib.Variant("d", float(ext["state"]))} if "state" in ext else {}
        if "error" in ext:
            info["error"] = GLib.Variant("s", ext["error"])
        return invocation.return_value(GLib.Variant("(a{sv})", (info,)))
    if iface == "org.gnome.Mutter.IdleMonitor":
        if state.get("idle_ms") is None:
            return unknown(invocation)
        return invocation.return_value(GLib.Variant("(t)", (state["idle_ms"],)))
    if state.get("screensaver") is None:
        return unknown(invocation)
    return invocation.return_value(GLib.Variant("(b)", (state["screensaver"],)))


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for iface in node.interfaces:
        conn.register_object(OBJECTS[iface.name], iface, on_call, None, None)
    for name in NAMES:
        reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName", GLib.Variant("(su)", (name, 4)),
                               GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            print(f"could not own {name}", flush=True)
            return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
