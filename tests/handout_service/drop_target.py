#!/usr/bin/python3
"""A window at (x, y) from argv[1], argv[2] that accepts dropped text/uri-list
and prints each URI it receives, then quits. Prints "ready" once mapped."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="drop target")
window.set_default_size(300, 300)
window.move(int(sys.argv[1]), int(sys.argv[2]))
area = Gtk.EventBox()
window.add(area)
area.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                   Gdk.DragAction.COPY)


def received(widget, context, x, y, data, info, time):
    for uri in data.get_uris():
        print(uri, flush=True)
    GLib.timeout_add(200, Gtk.main_quit)


area.connect("drag-data-received", received)
window.connect("map-event", lambda *a: print("ready", flush=True))
GLib.timeout_add_seconds(30, Gtk.main_quit)
window.show_all()
Gtk.main()
