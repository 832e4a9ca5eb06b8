#!/usr/bin/python3
"""Watches a session bus as a monitor (what dbus-monitor does) and appends what the desktop tests
look for, one JSON line each, to LOG:

  - every Notify call to the notification server, with its arguments, and the server's
    ActionInvoked and NotificationClosed signals;
  - every RegisterStatusNotifierItem call to a status-notifier watcher, and every read of a
    status-notifier item's properties (Get or GetAll of org.kde.StatusNotifierItem), with the
    caller and the callee.

    bus_monitor.py LOG

The bus is the one DBUS_SESSION_BUS_ADDRESS names. "ready" is printed once monitoring runs.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

ITEM = "org.kde.StatusNotifierItem"


def main(log):
    conn = Gio.DBusConnection.new_for_address_sync(
        os.environ["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def record(entry):
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def on_message(_conn, message, incoming):
        if not incoming:
            return message
        kind = message.get_message_type()
        iface = message.get_interface()
        member = message.get_member()
        who = {"sender": message.get_sender(), "destination": message.get_destination()}
        if iface == "org.freedesktop.Notifications":
            body = message.get_body()
            if member == "Notify" and kind == Gio.DBusMessageType.METHOD_CALL:
                app, replaces, icon, summary, text, actions, hints, timeout = body.unpack()
                record({"member": member, "app_name": app, "replaces_id": replaces, "app_icon": icon,
                        "summary": summary, "body": text, "actions": actions,
                        "hints": {k: str(v) for k, v in hints.items()}, "expire_timeout": timeout})
            elif member in ("ActionInvoked", "NotificationClosed"):
                record({"member": member, "args": list(body.unpack())})
            return None
        if iface == "org.kde.StatusNotifierWatcher" and member == "RegisterStatusNotifierItem":
            record(dict(who, member=member, args=list(message.get_body().unpack())))
            return None
        if iface == "org.freedesktop.DBus.Properties" and member in ("Get", "GetAll"):
            args = list(message.get_body().unpack())
            if args and args[0] == ITEM:
                record(dict(who, member=member, args=args))
            return None
        # The answers to this connection's own calls pass on; a monitor's copies of other traffic
        # are nobody's business.
        return message if message.get_destination() == conn.get_unique_name() else None

    conn.add_filter(on_message)
    rules = ["type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
             "type='signal',interface='org.freedesktop.Notifications'",
             "type='method_call',interface='org.kde.StatusNotifierWatcher',"
             "member='RegisterStatusNotifierItem'",
             "type='method_call',interface='org.freedesktop.DBus.Properties',member='Get'",
             "type='method_call',interface='org.freedesktop.DBus.Properties',member='GetAll'"]
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                   "BecomeMonitor", GLib.Variant("(asu)", (rules, 0)), None,
                   Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv[1])
