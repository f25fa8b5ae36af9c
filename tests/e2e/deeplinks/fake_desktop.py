#!/usr/bin/python3
"""The desktop's side of the session bus for the end-to-end tests: a tray
host (org.kde.StatusNotifierWatcher that reads and clicks the registered
item's exported menu) and a notification daemon (org.freedesktop.Notifications
that records what it is asked to show).

Runs with the system Python (python3-gi). Speaks JSON lines: it prints
{"event": "ready"}, {"event": "item", ...} and {"event": "notify", ...} as
they happen, and answers commands read from standard input:
  {"cmd": "layout"}           -> {"reply": "layout", "items": [{"id", "type", "label", "enabled"}]}
  {"cmd": "click", "id": N}   -> {"reply": "click", "ok": true|false}
  {"cmd": "title"}            -> {"reply": "title", "title": "..."}
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
  <signal name='StatusNotifierHostRegistered'/>
</interface></node>
"""

NOTIFY_XML = """
<node><interface name='org.freedesktop.Notifications'>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
  </method>
  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
</interface></node>
"""


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Desktop:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.item = None
        self.next_id = 1
        for xml, path in ((WATCHER_XML, "/StatusNotifierWatcher"), (NOTIFY_XML, "/org/freedesktop/Notifications")):
            node = Gio.DBusNodeInfo.new_for_xml(xml)
            self.bus.register_object(path, node.interfaces[0], self.on_call, self.on_get, None)
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
            if r.unpack()[0] != 1:
                say({"event": "error", "message": f"{name} is taken"})
                sys.exit(1)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_stdin)
        say({"event": "ready"})

    def on_get(self, conn, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [self.item[1]] if self.item else [])

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.item = (sender, params.unpack()[0])
            say({"event": "item", "sender": sender, "path": self.item[1]})
            invocation.return_value(None)
        elif method == "Notify":
            app, replaces, icon, summary, body = params.unpack()[:5]
            say({"event": "notify", "app": app, "summary": summary, "body": body})
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            self.next_id += 1
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "qova-e2e", "1", "1.2")))
        else:
            invocation.return_value(None)

    def item_call(self, iface, method, args, reply_type=None):
        sender, path = self.item
        if iface == "com.canonical.dbusmenu":
            path = self.prop("Menu")
        return self.bus.call_sync(sender, path, iface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def prop(self, name):
        sender, path = self.item
        r = self.bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), GLib.VariantType("(v)"),
                               Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def on_stdin(self, channel, condition):
        line = sys.stdin.readline()
        if not line:
            GLib.MainLoop().quit()
            sys.exit(0)
        cmd = json.loads(line)
        try:
            if cmd["cmd"] == "layout":
                r = self.item_call("com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
                _, (root_id, root_props, children) = r.unpack()
                items = []
                for child in children:
                    cid, props, _ = child
                    if not props.get("visible", True):
                        continue
                    items.append({"id": cid, "type": props.get("type", ""), "label": props.get("label", ""),
                                  "enabled": props.get("enabled", True)})
                say({"reply": "layout", "items": items})
            elif cmd["cmd"] == "click":
                self.item_call("com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (cmd["id"], "clicked", GLib.Variant("i", 0), 0)))
                say({"reply": "click", "ok": True})
            elif cmd["cmd"] == "title":
                say({"reply": "title", "title": self.prop("Title")})
        except (GLib.Error, TypeError) as e:
            say({"reply": cmd.get("cmd"), "ok": False, "error": str(e)})
        return True


if __name__ == "__main__":
    Desktop()
    GLib.MainLoop().run()
