#!/usr/bin/python3
# A small GTK window whose editable entry shows the address given as the first argument, in a
# box a few levels deep, with a read-only address-like label beside it that must not be taken.
# Optional arguments: the window title, how many more boxes wrap the entry (its depth below the
# window is 3 plus that), how many plain labels come before it in the tree, and a second address
# for an entry right below the outer box that comes after the first one in the tree, and "web" to
# expose the box around the first entry as a web document (as a page's content).
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import Atk, Gtk

title = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else "q9 entry fixture"
extra_depth = int(sys.argv[3]) if len(sys.argv) > 3 else 0
fillers = int(sys.argv[4]) if len(sys.argv) > 4 else 0
after = sys.argv[5] if len(sys.argv) > 5 else ""
as_web_page = len(sys.argv) > 6 and sys.argv[6] == "web"

win = Gtk.Window(title=title)
win.set_wmclass("q9-entry-fixture", "Q9-entry-fixture")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
box.pack_start(Gtk.Label(label="https://label.example/not-this"), False, False, 0)
for i in range(fillers):
    box.pack_start(Gtk.Label(label="filler"), False, False, 0)
inner = Gtk.Box()
if as_web_page:
    inner.get_accessible().set_role(Atk.Role.DOCUMENT_WEB)
parent = inner
for i in range(extra_depth):
    nested = Gtk.Box()
    parent.pack_start(nested, True, True, 0)
    parent = nested
entry = Gtk.Entry()
entry.set_text(sys.argv[1])
parent.pack_start(entry, True, True, 0)
box.pack_start(inner, False, False, 0)
if after:
    second = Gtk.Entry()
    second.set_text(after)
    box.pack_start(second, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
