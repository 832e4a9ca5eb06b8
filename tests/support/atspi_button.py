#!/usr/bin/python3
"""Finds a push button by its label in the accessibility tree of the desktop's applications and
prints the screen position of its centre ("X Y"), so that a test can click it as a user would.

    atspi_button.py APPLICATION LABEL

Exits 1 when no such button is showing.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, label, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == label:
            return node
        count = node.get_child_count()
    except Exception:  # an object that went away meanwhile
        return None
    for i in range(count):
        found = find(node.get_child_at_index(i), label, depth + 1)
        if found is not None:
            return found
    return None


def main(app_name, label):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != app_name:
            continue
        button = find(app, label)
        if button is not None:
            box = button.get_extents(Atspi.CoordType.SCREEN)
            if box.width > 0 and box.height > 0:
                print(box.x + box.width // 2, box.y + box.height // 2)
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
