#!/usr/bin/python3
"""Stand-ins for the desktop's services on a private session bus, and a small client, for tests.

  dbus_standins.py notifications LOG [--no-markup] [--refuse] [--no-actions]
      Owns org.freedesktop.Notifications. Every Notify call is appended to LOG as one JSON line
      (with the identifier it was given). --refuse answers every Notify with an error;
      --no-actions leaves "actions" out of the capabilities. The
      test-only method org.q9.Test.Invoke(u id, s action) emits ActionInvoked for a notification,
      as the server does when the user clicks it.
  dbus_standins.py watcher LOG [--late]
      Owns org.kde.StatusNotifierWatcher; every RegisterStatusNotifierItem is appended to LOG as
      one JSON line {"service": ..., "sender": ...}. --late exports the watcher's object only a
      second after the name is owned (calls before then fail with UnknownObject).
  dbus_standins.py menu SERVICE
      Prints the status item at SERVICE as JSON: its properties, and its menu's layout as a tree.
  dbus_standins.py click SERVICE ID
      Sends the "clicked" event for menu item ID.
  dbus_standins.py invoke ID ACTION
      Asks the notification stand-in to emit ActionInvoked.
  dbus_standins.py player NAME DESKTOP_ENTRY STATUS
      A media player: owns NAME (org.mpris.MediaPlayer2.something) and serves the MPRIS root and
      player interfaces with DesktopEntry and PlaybackStatus ("Playing", "Paused", "Stopped").
      The test-only method org.q9.Test.SetStatus(s status) changes the status and announces it
      with PropertiesChanged, as a player does when the user presses play or pause.
  dbus_standins.py player-status NAME STATUS
      Asks the player stand-in at NAME to change its status.

The services print "ready" on standard output once their name is owned.
"""
import hashlib
import json
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.q9.Test">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


PLAYER_XML = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/><method name="Quit"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
  <interface name="org.q9.Test">
    <method name="SetStatus"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
PLAYER_PATH = "/org/mpris/MediaPlayer2"


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def append(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")


def serve(name, xml, path, on_call, on_property=None, late=False):
    conn = bus()
    node = Gio.DBusNodeInfo.new_for_xml(xml)

    def export(*_):
        for iface in node.interfaces:
            conn.register_object(path, iface, on_call, on_property, None)
        return GLib.SOURCE_REMOVE

    if not late:
        export()
    loop = GLib.MainLoop()

    def acquired(*_):
        if late:
            # As some watchers do: the name is owned a moment before its object answers.
            GLib.timeout_add(1000, export)
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(conn, name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


def notifications(log, markup, refuse, no_actions=False):
    next_id = [1]

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            if refuse:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused for the test")
                return
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces
            if nid == 0:
                nid = next_id[0]
                next_id[0] += 1
            append(log, {"app_name": app, "replaces_id": replaces, "app_icon": icon,
                         "summary": summary, "body": body, "actions": actions,
                         "hints": sorted(hints.keys()), "expire_timeout": timeout, "id": nid})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "GetCapabilities":
            caps = ([] if no_actions else ["actions"]) + ["body"] + (["body-markup"] if markup else [])
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "q9 tests", "0", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "Invoke":
            nid, action = params.unpack()
            conn.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "ActionInvoked", GLib.Variant("(us)", (nid, action)))
            invocation.return_value(None)

    serve("org.freedesktop.Notifications", NOTIFICATIONS_XML, "/org/freedesktop/Notifications", call)


def watcher(log, late=False):
    items = []

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            items.append(service)
            append(log, {"service": service, "sender": sender})
            invocation.return_value(None)
        else:
            invocation.return_value(None)

    def prop(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    serve("org.kde.StatusNotifierWatcher", WATCHER_XML, "/StatusNotifierWatcher", call, prop, late)


def player(name, desktop_entry, status):
    state = {"status": status}

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "SetStatus":
            (state["status"],) = params.unpack()
            changed = {"PlaybackStatus": GLib.Variant("s", state["status"])}
            conn.emit_signal(None, PLAYER_PATH, "org.freedesktop.DBus.Properties",
                             "PropertiesChanged",
                             GLib.Variant("(sa{sv}as)", ("org.mpris.MediaPlayer2.Player", changed, [])))
        invocation.return_value(None)

    def prop(conn, sender, path, iface, prop_name):
        if prop_name == "PlaybackStatus":
            return GLib.Variant("s", state["status"])
        if prop_name == "DesktopEntry":
            return GLib.Variant("s", desktop_entry)
        if prop_name == "Identity":
            return GLib.Variant("s", "Stand-in player")
        return GLib.Variant("b", False)

    serve(name, PLAYER_XML, PLAYER_PATH, call, prop)


def player_status(name, status):
    call_sync(bus(), name, PLAYER_PATH, "org.q9.Test", "SetStatus", GLib.Variant("(s)", (status,)),
              None)


def call_sync(conn, service, path, iface, method, args, reply):
    return conn.call_sync(service, path, iface, method, args,
                          GLib.VariantType.new(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, 10000, None).unpack()


def item_target(service):
    # A watcher gets either a bus name (the item then lives at /StatusNotifierItem) or a path.
    if "/" in service:
        name, _, path = service.partition("/")
        return name, "/" + path
    return service, "/StatusNotifierItem"


def menu(service):
    conn = bus()
    name, path = item_target(service)
    (props,) = call_sync(conn, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    menu_path = props["Menu"]
    out = {k: v for k, v in props.items() if "Pixmap" not in k and k != "ToolTip"}
    out["IconSizes"] = [[w, h, len(data)] for (w, h, data) in props.get("IconPixmap", [])]
    # Tells one drawing from another (the pause changes the icon).
    out["IconDigest"] = hashlib.sha256(
        b"".join(bytes(data) for (_, _, data) in props.get("IconPixmap", []))).hexdigest()
    tip = props.get("ToolTip")
    out["ToolTip"] = {"title": tip[2], "body": tip[3]} if tip else None
    (need_update,) = call_sync(conn, name, menu_path, "com.canonical.dbusmenu", "AboutToShow",
                               GLib.Variant("(i)", (0,)), "(b)")
    revision, layout = call_sync(conn, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def tree(node):
        ident, item_props, children = node
        return {"id": ident, "props": item_props, "children": [tree(c) for c in children]}

    out["menu"] = tree(layout)
    out["revision"] = revision
    print(json.dumps(out, ensure_ascii=False))


def click(service, ident):
    conn = bus()
    name, path = item_target(service)
    (menu_path,) = call_sync(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
    call_sync(conn, name, menu_path, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (int(ident), "clicked", GLib.Variant("i", 0), 0)), None)


def invoke(ident, action):
    call_sync(bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
              "org.q9.Test", "Invoke", GLib.Variant("(us)", (int(ident), action)), None)


def main(argv):
    mode = argv[1]
    if mode == "notifications":
        notifications(argv[2], "--no-markup" not in argv, "--refuse" in argv, "--no-actions" in argv)
    elif mode == "watcher":
        watcher(argv[2], "--late" in argv)
    elif mode == "menu":
        menu(argv[2])
    elif mode == "click":
        click(argv[2], argv[3])
    elif mode == "invoke":
        invoke(argv[2], argv[3])
    elif mode == "player":
        player(argv[2], argv[3], argv[4])
    elif mode == "player-status":
        player_status(argv[2], argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
