#!/usr/bin/python3
"""A window at (x, y) from argv[1], argv[2] whose whole area can be dragged,
offering argv[3:] as text/uri-list. Prints "ready" once mapped, "sent" when a
drop target took the URIs, then quits after a while."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]
window = Gtk.Window(title="drag source")
window.set_default_size(200, 200)
window.move(int(sys.argv[1]), int(sys.argv[2]))
area = Gtk.EventBox()
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                     Gdk.DragAction.COPY)


def data_get(widget, context, data, info, time):
    data.set_uris(uris)
    print("sent", flush=True)


area.connect("drag-data-get", data_get)
area.connect("drag-end", lambda *a: print("ended", flush=True))
window.connect("map-event", lambda *a: print("ready", flush=True))
GLib.timeout_add_seconds(60, Gtk.main_quit)
window.show_all()
Gtk.main()
