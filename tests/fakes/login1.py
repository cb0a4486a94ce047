#!/usr/bin/python3
"""A login1 service of its own on the system bus of DBUS_SYSTEM_BUS_ADDRESS.

Written from logind's published D-Bus interface: the Manager object
(ListSessions, GetSession, GetSessionByPID, GetSeat, SessionNew,
SessionRemoved), seat0 (Id, ActiveSession, Sessions, with
PropertiesChanged), Session objects (their properties, Lock, Unlock) and
the User objects of their users (UID, Name, RuntimePath).

The test drives it with one JSON object per line on standard input and
reads one answer line per request on standard output, written once the
signals of the change have been sent:
  {"op":"add","id":"2","uid":65534,"user":"nobody","type":"x11","class":"user","display":":5"}
      ("runtime": the user's RuntimePath, /run/user/UID unless given)
  {"op":"remove","id":"2"}       {"op":"activate","id":"2"}  ("" for none)
  {"op":"lock","id":"2"}         {"op":"unlock","id":"2"}
  {"op":"locked-hint","id":"2","locked":true}  (what a session's lock screen sets)
  {"op":"pid","pid":1234,"id":"2"}   GetSessionByPID then answers 2
"""
import json
import os
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
SEAT_PATH = "/org/freedesktop/login1/seat/seat0"

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg name="session_id" type="s" direction="in"/><arg name="object_path" type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg name="pid" type="u" direction="in"/><arg name="object_path" type="o" direction="out"/></method>
    <method name="GetSeat"><arg name="seat_id" type="s" direction="in"/><arg name="object_path" type="o" direction="out"/></method>
    <method name="ListSessions"><arg name="sessions" type="a(susso)" direction="out"/></method>
    <method name="ListSeats"><arg name="seats" type="a(so)" direction="out"/></method>
    <signal name="SessionNew"><arg name="session_id" type="s"/><arg name="object_path" type="o"/></signal>
    <signal name="SessionRemoved"><arg name="session_id" type="s"/><arg name="object_path" type="o"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Seat">
    <property name="Id" type="s" access="read"/>
    <property name="ActiveSession" type="(so)" access="read"/>
    <property name="Sessions" type="a(so)" access="read"/>
    <property name="CanGraphical" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Id" type="s" access="read"/>
    <property name="User" type="(uo)" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Display" type="s" access="read"/>
    <property name="Seat" type="(so)" access="read"/>
    <property name="Type" type="s" access="read"/>
    <property name="Class" type="s" access="read"/>
    <property name="State" type="s" access="read"/>
    <property name="Active" type="b" access="read"/>
    <property name="Remote" type="b" access="read"/>
    <property name="Leader" type="u" access="read"/>
    <property name="LockedHint" type="b" access="read"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="UID" type="u" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="RuntimePath" type="s" access="read"/>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(XML)
MANAGER_IFACE = NODE.lookup_interface("org.freedesktop.login1.Manager")
SEAT_IFACE = NODE.lookup_interface("org.freedesktop.login1.Seat")
SESSION_IFACE = NODE.lookup_interface("org.freedesktop.login1.Session")
USER_IFACE = NODE.lookup_interface("org.freedesktop.login1.User")


def escape(label):
    """Object path label as logind makes it: [A-Za-z] and non-leading digits kept, the rest _xx."""
    out = []
    for i, ch in enumerate(label):
        if ch.isascii() and (ch.isalpha() or (ch.isdigit() and i > 0)):
            out.append(ch)
        else:
            out.append("_%02x" % ord(ch))
    return "".join(out) or "_"


class Login1:
    def __init__(self, conn):
        self.conn = conn
        self.sessions = {}  # id -> dict
        self.registrations = {}  # id -> registration id
        self.active = ""
        self.pids = {}
        self.users = {}  # uid -> (name, runtime path)
        conn.register_object(MANAGER_PATH, MANAGER_IFACE, self.on_manager, None, None)
        conn.register_object(SEAT_PATH, SEAT_IFACE, None, self.on_seat_property, None)

    def path(self, sid):
        return "/org/freedesktop/login1/session/" + escape(sid)

    def fail(self, invocation, text):
        invocation.return_dbus_error("org.freedesktop.login1.NoSuchSession", text)

    def on_manager(self, conn, sender, path, iface, method, params, invocation):
        if method == "ListSessions":
            rows = [(s["id"], s["uid"], s["user"], "seat0", self.path(s["id"])) for s in self.sessions.values()]
            invocation.return_value(GLib.Variant("(a(susso))", (rows,)))
        elif method == "GetSession":
            sid = params.unpack()[0]
            if sid not in self.sessions:
                return self.fail(invocation, "No session '%s' known" % sid)
            invocation.return_value(GLib.Variant("(o)", (self.path(sid),)))
        elif method == "GetSessionByPID":
            pid = params.unpack()[0]
            sid = self.pids.get(pid)
            if sid not in self.sessions:
                return self.fail(invocation, "PID %d does not belong to any known session" % pid)
            invocation.return_value(GLib.Variant("(o)", (self.path(sid),)))
        elif method == "GetSeat":
            if params.unpack()[0] != "seat0":
                return invocation.return_dbus_error("org.freedesktop.login1.NoSuchSeat", "No such seat")
            invocation.return_value(GLib.Variant("(o)", (SEAT_PATH,)))
        elif method == "ListSeats":
            invocation.return_value(GLib.Variant("(a(so))", ([("seat0", SEAT_PATH)],)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def active_pair(self):
        return (self.active, self.path(self.active) if self.active else "/")

    def on_seat_property(self, conn, sender, path, iface, name):
        if name == "Id":
            return GLib.Variant("s", "seat0")
        if name == "ActiveSession":
            return GLib.Variant("(so)", self.active_pair())
        if name == "Sessions":
            return GLib.Variant("a(so)", [(sid, self.path(sid)) for sid in self.sessions])
        if name == "CanGraphical":
            return GLib.Variant("b", True)
        return None

    def on_session_property(self, conn, sender, path, iface, name):
        s = next((x for x in self.sessions.values() if self.path(x["id"]) == path), None)
        if s is None:
            return None
        active = s["id"] == self.active
        values = {
            "Id": GLib.Variant("s", s["id"]),
            "User": GLib.Variant("(uo)", (s["uid"], self.user_path(s["uid"]))),
            "Name": GLib.Variant("s", s["user"]),
            "Display": GLib.Variant("s", s["display"]),
            "Seat": GLib.Variant("(so)", ("seat0", SEAT_PATH)),
            "Type": GLib.Variant("s", s["type"]),
            "Class": GLib.Variant("s", s["class"]),
            "State": GLib.Variant("s", "active" if active else "online"),
            "Active": GLib.Variant("b", active),
            "Remote": GLib.Variant("b", False),
            "Leader": GLib.Variant("u", s.get("leader", 0)),
            "LockedHint": GLib.Variant("b", s.get("locked", False)),
        }
        return values.get(name)

    def user_path(self, uid):
        return "/org/freedesktop/login1/user/_%d" % uid

    def on_user_property(self, conn, sender, path, iface, name):
        uid = next((u for u in self.users if self.user_path(u) == path), None)
        if uid is None:
            return None
        user, runtime = self.users[uid]
        values = {"UID": GLib.Variant("u", uid), "Name": GLib.Variant("s", user),
                  "RuntimePath": GLib.Variant("s", runtime)}
        return values.get(name)

    def emit(self, path, iface, name, args):
        self.conn.emit_signal(None, path, iface, name, args)

    def seat_changed(self, names):
        changed = {}
        for n in names:
            changed[n] = self.on_seat_property(self.conn, None, SEAT_PATH, None, n)
        self.emit(SEAT_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  GLib.Variant("(sa{sv}as)", ("org.freedesktop.login1.Seat", changed, [])))

    def handle(self, req):
        op = req.get("op")
        sid = str(req.get("id", ""))
        if op == "add":
            if sid in self.sessions:
                return "session exists"
            s = {"id": sid, "uid": int(req.get("uid", 0)), "user": req.get("user", ""),
                 "type": req.get("type", "x11"), "class": req.get("class", "user"),
                 "display": req.get("display", ""), "leader": int(req.get("leader", 0))}
            self.sessions[sid] = s
            if s["uid"] not in self.users:
                self.conn.register_object(self.user_path(s["uid"]), USER_IFACE, None, self.on_user_property, None)
            self.users[s["uid"]] = (s["user"], req.get("runtime", "/run/user/%d" % s["uid"]))
            self.registrations[sid] = self.conn.register_object(
                self.path(sid), SESSION_IFACE, None, self.on_session_property, None)
            self.emit(MANAGER_PATH, "org.freedesktop.login1.Manager", "SessionNew",
                      GLib.Variant("(so)", (sid, self.path(sid))))
            self.seat_changed(["Sessions"])
        elif op == "remove":
            if sid not in self.sessions:
                return "no such session"
            was_active = self.active == sid
            del self.sessions[sid]
            self.conn.unregister_object(self.registrations.pop(sid))
            if was_active:
                self.active = ""
            self.emit(MANAGER_PATH, "org.freedesktop.login1.Manager", "SessionRemoved",
                      GLib.Variant("(so)", (sid, self.path(sid))))
            self.seat_changed(["ActiveSession", "Sessions"] if was_active else ["Sessions"])
        elif op == "activate":
            if sid and sid not in self.sessions:
                return "no such session"
            old, self.active = self.active, sid
            for x in (old, sid):
                if x and x in self.sessions:
                    self.emit(self.path(x), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              GLib.Variant("(sa{sv}as)", ("org.freedesktop.login1.Session",
                                                          {"Active": GLib.Variant("b", x == sid)}, ["State"])))
            self.seat_changed(["ActiveSession"])
        elif op in ("lock", "unlock"):
            if sid not in self.sessions:
                return "no such session"
            self.emit(self.path(sid), "org.freedesktop.login1.Session", "Lock" if op == "lock" else "Unlock", None)
        elif op == "locked-hint":
            if sid not in self.sessions:
                return "no such session"
            self.sessions[sid]["locked"] = bool(req.get("locked"))
            self.emit(self.path(sid), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                      GLib.Variant("(sa{sv}as)", ("org.freedesktop.login1.Session",
                                                  {"LockedHint": GLib.Variant("b", self.sessions[sid]["locked"])},
                                                  [])))
        elif op == "pid":
            self.pids[int(req["pid"])] = sid
        else:
            return "unknown op"
        return None


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    service = Login1(conn)
    loop = GLib.MainLoop()
    buf = b""

    def answer(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def on_input(fd, cond):
        nonlocal buf
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            try:
                err = service.handle(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                err = "bad request: %s" % e
            # The signals are on their way before the test reads the answer.
            conn.flush_sync(None)
            answer(json.dumps({"ok": err is None, "error": err or ""}))
        return True

    def acquired(*_):
        answer(json.dumps({"ready": True}))
        GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)

    def lost(*_):
        answer(json.dumps({"ready": False, "error": "name " + BUS_NAME + " not acquired"}))
        loop.quit()

    Gio.bus_own_name_on_connection(conn, BUS_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
