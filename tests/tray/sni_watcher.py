#!/usr/bin/env python3
"""A StatusNotifierWatcher of our own on the session bus, and a reader of the
menu an item exports (com.canonical.dbusmenu).

  sni_watcher.py watch <file>      own the watcher name; each registered item
                                   is appended to <file> as "<bus name> <path>"
  sni_watcher.py layout <name> <item path>
                                   prints the item's menu as JSON
  sni_watcher.py click <name> <item path> <label>
                                   sends "clicked" to the menu entry with that label
"""
import json
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        self.out = out
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(name + " " + path)
        with open(self.out, "a") as f:
            f.write(name + " " + path + "\n")
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0)}


def menu_of(bus, name, path):
    item = bus.get_object(name, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return bus.get_object(name, menu_path)


def flatten(node, out, depth=0):
    ident, props, children = node
    out.append({"id": int(ident), "depth": depth, "label": str(props.get("label", "")),
                "type": str(props.get("type", "standard")), "enabled": bool(props.get("enabled", True)),
                "visible": bool(props.get("visible", True)), "toggle": int(props.get("toggle-state", -1)),
                "toggleType": str(props.get("toggle-type", ""))})
    for c in children:
        flatten(c, out, depth + 1)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if sys.argv[1] == "watch":
        name = dbus.service.BusName(WATCHER, bus)
        Watcher(bus, sys.argv[2])
        print("ready", flush=True)
        GLib.MainLoop().run()
        del name
        return
    menu = menu_of(bus, sys.argv[2], sys.argv[3])
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    entries = []
    flatten(layout, entries)
    if sys.argv[1] == "layout":
        print(json.dumps(entries))
        return
    for e in entries:
        if e["label"] == sys.argv[4] and e["visible"]:
            menu.Event(dbus.Int32(e["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            print("sent")
            return
    print("no entry " + sys.argv[4])
    sys.exit(1)


if __name__ == "__main__":
    main()
