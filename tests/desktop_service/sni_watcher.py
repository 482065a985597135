#!/usr/bin/python3
"""A StatusNotifierWatcher for the tray tests, standing in for a desktop panel.

It owns org.kde.StatusNotifierWatcher on the session bus and reports on
standard output, one line each:
  ready                      the name is owned
  registered <service>       an item registered
  new-icon / new-tooltip     the item said its picture or tooltip changed
and answers commands read from standard input:
  icon                       -> "icon <width> <height> <red> <opaque pixels>" (or "icon none")
  tooltip                    -> "tooltip <title>"
  activate <x> <y>           -> calls Activate, then "called"
  context <x> <y>            -> calls ContextMenu, then "called"
"""
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""
ITEM = "org.kde.StatusNotifierItem"
PATH = "/StatusNotifierItem"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def item_property(name):
    reply = bus.call_sync(items[-1], PATH, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM, name)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 2000, None)
    return reply.unpack()[0]


def on_item_signal(_conn, _sender, _path, _iface, signal, _params):
    if signal == "NewIcon":
        say("new-icon")
    elif signal == "NewToolTip":
        say("new-tooltip")


def on_call(_conn, sender, _path, _iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item may give its object path instead of a name: then it is the sender.
        name = sender if service.startswith("/") else service
        items.append(name)
        bus.signal_subscribe(None, ITEM, None, PATH, None, Gio.DBusSignalFlags.NONE,
                             on_item_signal)
        # Answered before it is told, so that the item has its answer by then.
        invocation.return_value(None)
        bus.flush_sync(None)
        say("registered " + service)
        return
    invocation.return_value(None)


def on_get(_conn, _sender, _path, _iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_command(source, _condition):
    line = source.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    try:
        if words[0] == "icon":
            pictures = item_property("IconPixmap")
            if not pictures:
                say("icon none")
            else:
                width, height, argb = pictures[0]
                argb = bytes(argb)
                opaque = sum(1 for i in range(0, len(argb), 4) if argb[i] == 255)
                say("icon %d %d %d %d" % (width, height, argb[1], opaque))
        elif words[0] == "tooltip":
            say("tooltip " + item_property("ToolTip")[2])
        elif words[0] in ("activate", "context"):
            method = "Activate" if words[0] == "activate" else "ContextMenu"
            bus.call_sync(items[-1], PATH, ITEM, method,
                          GLib.Variant("(ii)", (int(words[1]), int(words[2]))), None,
                          Gio.DBusCallFlags.NONE, 2000, None)
            say("called")
    except GLib.Error as e:
        say("error " + e.message)
    return True


info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)
owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                      GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 2000, None)
if owned.unpack()[0] != 1:
    say("name taken")
    sys.exit(1)
say("ready")
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
loop.run()
