#!/usr/bin/python3
"""A stand-in file manager on the session bus: owns org.freedesktop.FileManager1,
appends each ShowItems call's URIs (one a line) to the file named by argv[1] and
prints "ready" once the name is owned."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(sys.argv[1], "a", encoding="utf-8") as out:
            for uri in uris:
                out.write(str(uri) + "\n")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(NAME, bus, do_not_queue=True)
FileManager(bus, "/org/freedesktop/FileManager1")
print("ready", flush=True)
GLib.timeout_add_seconds(60, lambda: sys.exit(0))
GLib.MainLoop().run()
