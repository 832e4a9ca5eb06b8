#!/usr/bin/env python3
"""A native Wayland window for desktop tests: a GTK 3 application with the given application id
(which Wayland compositors take as the window's app id) and title. Prints "ready" once the window
is shown, and "focus in" / "focus out" as the compositor moves the keyboard focus.

usage: gtk_wayland_window.py APP_ID TITLE
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    app_id, title = sys.argv[1], sys.argv[2]
    # GTK 3 gives Wayland the program name as the window's app id.
    GLib.set_prgname(app_id)
    display = Gdk.Display.get_default()
    if display is None or "Wayland" not in type(display).__name__:
        print(f"not a Wayland display: {type(display).__name__}", flush=True)
        return 1
    app = Gtk.Application(application_id=app_id)

    def activate(app):
        win = Gtk.ApplicationWindow(application=app, title=title)
        win.set_default_size(320, 200)
        win.connect("map-event", lambda *_: print("ready", flush=True))
        win.connect("focus-in-event", lambda *_: print("focus in", flush=True))
        win.connect("focus-out-event", lambda *_: print("focus out", flush=True))
        win.add(Gtk.Label(label=title))
        win.show_all()

    app.connect("activate", activate)
    return app.run([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
