#!/usr/bin/python3
# A small GTK window whose editable entry shows the address given as the first argument, in a
# box a few levels deep, with a read-only address-like label beside it that must not be taken.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk

win = Gtk.Window(title=sys.argv[2] if len(sys.argv) > 2 else "q9 entry fixture")
win.set_wmclass("q9-entry-fixture", "Q9-entry-fixture")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
box.pack_start(Gtk.Label(label="https://label.example/not-this"), False, False, 0)
inner = Gtk.Box()
entry = Gtk.Entry()
entry.set_text(sys.argv[1])
inner.pack_start(entry, True, True, 0)
box.pack_start(inner, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
