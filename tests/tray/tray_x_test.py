#!/usr/bin/env python3
"""The trays as a person sees them: `qmesh tray` and `qmesh serve` (with a
display) against a real service in a private network namespace, on an Xvfb
desktop with openbox and trayer as the notification area, a private D-Bus
session bus carrying AT-SPI, and xdotool as the hand.

Usage: tray_x_test.py <qmesh test build> <seed-tool> <powershell> <artefact-dir>
The outer run makes the namespace and re-runs itself inside it."""

import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nsmain  # noqa: E402

SKIPPED = 77
CONTROLPLANE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "controlplane.py")
WORKER_TOKEN = "w" * 64
SNI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
FILL = (0x1E, 0x6F, 0xD9)  # the shield's fill colour
KEY = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
PUB = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="


def skip(why):
    if os.environ.get("QMESH_TEST_STRICT") == "1":
        print("missing facility under QMESH_TEST_STRICT: " + why)
        sys.exit(1)
    print("skipped: " + why)
    sys.exit(SKIPPED)


def until(cond, limit, what):
    end = time.time() + limit
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    v = cond()
    if not v:
        raise AssertionError("timed out waiting for " + what)
    return v


class Desktop:
    def __init__(self, root):
        self.procs = []
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                      "-noreset"],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                raise AssertionError("Xvfb gave no display")
            num += c
        os.close(r)
        self.display = ":" + num.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, GTK_A11Y="atspi", XDG_RUNTIME_DIR=root, HOME=root)
        self.env.pop("NO_AT_BRIDGE", None)
        # The bus starts the accessibility bus with its own environment, which
        # puts that bus's socket under HOME: with the caller's HOME every
        # desktop on the machine would share one socket path, and the first
        # to end removes it from under the others.
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True, env=self.env).stdout.split()
        self.bus, self.bus_pid = out[0], int(out[1])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        # The accessibility bus answers before any program looks for it.
        until(lambda: subprocess.run([sys.executable, "-c", "import pyatspi; pyatspi.Registry.getDesktop(0).childCount"],
                                     env=self.env, capture_output=True, timeout=60).returncode == 0, 90,
              "the accessibility bus")
        self.start(["openbox"])
        until(lambda: self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0, 20, "openbox")
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--SetDockType", "true", "--transparent", "false", "--tint", "0x404040"])
        until(lambda: self.x(["xprop", "-root", "_NET_SYSTEM_TRAY_S0"]) is not None and
              self.x(["xdotool", "search", "--class", "trayer"]).strip(), 20, "trayer")

    def start(self, argv, env=None):
        p = subprocess.Popen(argv, env=env or self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def x(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        return r.stdout

    def root_rgb(self):
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True).stdout
        return raw

    def find_colour(self, rgb, box=None, tol=8):
        w, h = 1024, 768
        x0, y0, x1, y1 = box or (0, 0, w, h)
        hits = []
        for y in range(max(0, y0), min(h, y1)):
            row = y * w * 3
            for x in range(max(0, x0), min(w, x1)):
                i = row + x * 3
                if i + 2 < len(rgb) and all(abs(rgb[i + k] - FILL[k]) <= tol for k in range(3)):
                    hits.append((x, y))
        return hits

    def tray_box(self):
        # trayer's top-level window: the largest one it has.
        wid = self.x(["xdotool", "search", "--onlyvisible", "--class", "trayer"]).split()
        best, area = None, 0
        for win in wid:
            g = self.x(["xdotool", "getwindowgeometry", "--shell", win])
            v = dict(l.split("=") for l in g.split() if "=" in l)
            w, h = int(v.get("WIDTH", 0)), int(v.get("HEIGHT", 0))
            if w * h > area:
                area = w * h
                best = (int(v["X"]), int(v["Y"]), int(v["X"]) + w, int(v["Y"]) + h)
        return best

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], env=self.env, check=True)
        subprocess.run(["xdotool", "click", str(button)], env=self.env, check=True)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.xvfb.terminate()
        self.xvfb.wait()


# ---- AT-SPI, in a child process so its bus connection follows the env ----

ATSPI_READER = r'''
import json, sys, pyatspi
want = sys.argv[1]
# "dialogs": only the application's dialog windows (quick under load).
only_dialogs = len(sys.argv) > 2 and sys.argv[2] == "dialogs"
# Roles by what they are, named as AT-SPI 2.46 names them (2.56 says
# "button" for a push button).
ROLES = {
    pyatspi.ROLE_MENU_ITEM: "menu item",
    pyatspi.ROLE_CHECK_MENU_ITEM: "check menu item",
    pyatspi.ROLE_MENU: "menu",
    pyatspi.ROLE_LABEL: "label",
    pyatspi.ROLE_PUSH_BUTTON: "push button",
    pyatspi.ROLE_DIALOG: "dialog",
    pyatspi.ROLE_ALERT: "alert",
    pyatspi.ROLE_TEXT: "text",
}
out = []
def walk(acc, depth=0):
    if acc is None or depth > 40: return
    try:
        role = ROLES.get(acc.getRole()); name = acc.name or ""
        st = acc.getState()
    except Exception:
        return
    # Only what is on the screen (a hidden sub-menu's items are skipped).
    if depth > 0 and not st.contains(pyatspi.STATE_SHOWING):
        return
    if role is not None:
        e = None
        try:
            c = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS); e = [c.x, c.y, c.width, c.height]
        except Exception: pass
        out.append({"role": role, "name": name, "checked": st.contains(pyatspi.STATE_CHECKED),
                    "sensitive": st.contains(pyatspi.STATE_SENSITIVE), "showing": st.contains(pyatspi.STATE_SHOWING),
                    "visible": st.contains(pyatspi.STATE_VISIBLE), "extents": e})
    for i in range(acc.childCount):
        try: walk(acc.getChildAtIndex(i), depth + 1)
        except Exception: pass
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and (app.name or "") == want:
        if not only_dialogs:
            walk(app)
            continue
        for i in range(app.childCount):
            try:
                w = app.getChildAtIndex(i)
                if w.getRoleName() in ("alert", "dialog"): walk(w)
            except Exception: pass
print(json.dumps(out))
'''


def atspi(env, app, dialogs=False):
    r = subprocess.run([sys.executable, "-c", ATSPI_READER, app] + (["dialogs"] if dialogs else []), env=env,
                       capture_output=True, text=True, timeout=60)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return []


def shown(items, role=None):
    return [i for i in items if i["showing"] and (role is None or i["role"] == role)]


class ControlPlane:
    def __init__(self, root):
        d = os.path.join(root, "cp")
        self.proc = subprocess.Popen([sys.executable, CONTROLPLANE, "--dir", d], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ready = until(lambda: os.path.exists(os.path.join(d, "ready.json")) and
                      json.load(open(os.path.join(d, "ready.json"))), 20, "the test control plane")
        self.url = "https://127.0.0.1:%d" % ready["https_port"]
        self.ca = ready["ca_file"]
        self.ctl = ready["control_port"]

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ctl, timeout=10)
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return json.loads(data) if data else None

    def decisions(self):
        reqs = self.control("GET", "/requests") or []
        if isinstance(reqs, dict):
            reqs = reqs.get("requests", [])
        return [json.loads(r["body"]) for r in reqs if r.get("path") == "/api/agent/decide-session-request"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def local_api(ctx, token, method, path, body=None):
    """One request to the service's local API: (status, the JSON object
    answered, or the raw bytes)."""
    c = http.client.HTTPSConnection("127.0.0.1", 9876, context=ctx, timeout=10)
    try:
        c.request(method, path, body=json.dumps(body) if body is not None else None,
                  headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
    finally:
        c.close()
    return r.status, (json.loads(data) if data.strip().startswith(b"{") else data)


class Worker(threading.Thread):
    """A scripted screen-share worker: takes its actions and reports the
    listener up (enable) or down."""

    def __init__(self, svc, token):
        super().__init__(daemon=True)
        self.svc, self.token, self.stopped, self.handled = svc, token, False, []

    def call(self, method, path, token, body=None):
        _, data = local_api(self.svc.creds()[1], token, method, path, body)
        return data if isinstance(data, dict) else {}

    def run(self):
        while not self.stopped:
            try:
                for a in self.call("GET", "/screenshare-worker/actions", self.token).get("actions") or []:
                    status = {"enabled": False, "activeConnections": 0}
                    if a.get("type") == "screenshare-enable":
                        pw = self.call("POST", "/screen-share/ensure-password", self.svc.creds()[0], {}).get("password", "")
                        status = {"enabled": True, "bindIp": "10.77.2.2", "port": 5900, "activeConnections": 0}
                        if pw:
                            status["password"] = pw
                    self.call("POST", "/tray/screenshare-status", self.token, status)
                    self.handled.append(a.get("type"))
            except Exception:
                pass
            time.sleep(0.1)


# Runs a program with an authority added to the system's certificate store
# in a mount namespace of its own.
WITH_SYSTEM_AUTHORITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                     "with-system-authority.sh")


class Service:
    """The service, trusting the authority in `ca` as one of the system's."""

    def __init__(self, qmesh, root, env, ca):
        self.root, self.qmesh, self.ca = root, qmesh, ca
        self.env = dict(env, PROGRAMDATA=os.path.join(root, "pd"), HOME=os.path.join(root, "home"),
                        QMESH_LOG_DIR=os.path.join(root, "logs"), QMESH_WFP_STATE_DIR=os.path.join(root, "wfp"),
                        QMESH_PLATFORM_STATE_DIR=os.path.join(root, "state"))
        self.proc = None

    def start(self, headless=True, display_env=None):
        env = dict(display_env, **self.env) if display_env else self.env
        args = ["sh", WITH_SYSTEM_AUTHORITY, self.ca, self.qmesh, "serve", "--url", "https://127.0.0.1:1"] + (
            ["--headless"] if headless else [])
        self.log = open(os.path.join(self.root, "serve.out"), "a")
        self.proc = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: os.path.exists(os.path.join(self.root, "pd", "Quillmesh", "daemon-auth.token")) and self.ok("/health"),
              30, "service (%s)" % getattr(self, "last_error", ""))

    def creds(self):
        data = os.path.join(self.root, "pd", "Quillmesh")
        token = open(os.path.join(data, "daemon-auth.token")).read().strip()
        ctx = ssl.create_default_context(cafile=os.path.join(data, "cert.pem"))
        return token, ctx

    def call(self, method, path, body=None):
        token, ctx = self.creds()
        return local_api(ctx, token, method, path, body)

    def ok(self, path):
        try:
            return self.call("GET", path)[0] == 200
        except Exception as e:
            self.last_error = repr(e)
            return False

    def connected(self):
        return {s["agentId"]: s["connected"] for s in self.call("GET", "/sites")[1]["sites"]}

    def daemon_log(self):
        try:
            return open(os.path.join(self.root, "logs", "daemon.log")).read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def find_icon(desk, artefact, name):
    box = None

    def look():
        nonlocal box
        box = desk.tray_box()
        if not box:
            return None
        rgb = desk.root_rgb()
        hits = desk.find_colour(rgb, box)
        return hits if len(hits) >= 20 else None
    try:
        hits = until(look, 30, "the icon's colours in the tray area")
    finally:
        subprocess.run(["import", "-window", "root", os.path.join(artefact, name)], env=desk.env)
    subprocess.run(["import", "-window", "root", os.path.join(artefact, name)], env=desk.env)
    xs = [h[0] for h in hits]
    ys = [h[1] for h in hits]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def open_menu(desk, icon, app, label):
    seen = []

    def opened():
        items = shown(atspi(desk.env, app))
        seen[:] = [i["name"] for i in items]
        return items if any(i["name"] == label for i in items) else None
    # Bounded by time: under load the first poll and AT-SPI both take long.
    end = time.time() + 90
    while time.time() < end:
        desk.click(*icon)
        try:
            return until(opened, 20, "menu")
        except AssertionError:
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
    raise AssertionError("menu with %r did not open; last seen %r" % (label, seen))


def item(items, name):
    for i in items:
        if i["name"] == name and i["showing"]:
            return i
    raise AssertionError("no item %r in %r" % (name, [x["name"] for x in items]))


def click_item(desk, it, app="qmesh", dialogs=False):
    # Where the item is now: two reads agreeing (a menu may still be placed).
    def settled():
        a = [i for i in shown(atspi(desk.env, app, dialogs)) if i["name"] == it["name"] and i["role"] == it["role"]]
        b = [i for i in shown(atspi(desk.env, app, dialogs)) if i["name"] == it["name"] and i["role"] == it["role"]]
        return a[0] if a and b and a[0]["extents"] == b[0]["extents"] else None
    now = until(settled, 40, "item %r in place" % it["name"])
    x, y, w, h = now["extents"]
    desk.click(x + w // 2, y + h // 2)


def quit_by_menu(desk, icon, proc, label, quitting=None):
    """quitting(): whether the program took the click (its menu is gone then):
    it is waited for rather than asked again, however slow its stop."""
    for _ in range(3):
        items = open_menu(desk, icon, "qmesh", label)
        click_item(desk, item(items, label))
        try:
            return proc.wait(10)
        except subprocess.TimeoutExpired:
            if quitting and quitting():
                return proc.wait(120)
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
    raise AssertionError(label + " did not end the program")


def inner(qmesh, seed, powershell, artefact):
    nsmain.private_x_sockets()
    os.makedirs(artefact, exist_ok=True)
    root = tempfile.mkdtemp(prefix="qmtx-")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    bindir = os.path.join(root, "bin")
    os.makedirs(bindir)
    shutil.copy(qmesh, os.path.join(bindir, "qmesh"))
    shutil.copy(powershell, bindir)
    # Beside the program: the worker (so the screen-share items show) and a
    # qmesh-tunnel whose status never answers.
    for name, body in (("qmesh-screenshare-worker", "#!/bin/sh\nexit 0\n"),
                       ("qmesh-tunnel", "#!/bin/sh\n[ \"$1\" = status ] && exec sleep 600\nexit 0\n")):
        p = os.path.join(bindir, name)
        open(p, "w").write(body)
        os.chmod(p, 0o755)
    q = os.path.join(bindir, "qmesh")
    # The other stand-ins (reg, netsh, ...) stay where the build put them.
    base_env = dict(os.environ, PATH=bindir + ":" + os.path.dirname(os.path.abspath(qmesh)) + ":" + os.environ.get("PATH", ""), TEMP=os.path.join(root, "tmp"))
    os.makedirs(os.path.join(root, "tmp"), mode=0o700)
    cp = ControlPlane(root)
    base_env.update(QMESH_SCRIPTED_WORKER_TOKEN=WORKER_TOKEN)
    svc = Service(q, root, base_env, cp.ca)
    for agent, site, n in (("agent-1", "Office", 1), ("agent-2", "Lab", 2)):
        subprocess.run([seed, agent, site, KEY, "10.77.%d.2/32" % n, PUB, "127.0.0.1:5182%d" % n, "10.77.%d.0/24" % n,
                        cp.url], env=svc.env, check=True)
    # The seeded records carry the agent token "agent-token".
    cp.control("POST", "/state", {"agent_token": "agent-token", "session_wait_ms": 3000})
    desk = Desktop(root)
    failures = []
    try:
        svc.start()
        # ---- qmesh tray -----------------------------------------------------
        tray_env = dict(desk.env, **{k: svc.env[k] for k in ("PROGRAMDATA", "HOME", "QMESH_LOG_DIR", "PATH", "TEMP")})
        tray = subprocess.Popen([q, "tray"], env=tray_env, stdout=open(os.path.join(root, "tray.out"), "w"),
                                stderr=subprocess.STDOUT)
        icon = find_icon(desk, artefact, "tray-app.png")
        items = open_menu(desk, icon, "qmesh", "Status: Inactive")
        names = [i["name"] for i in shown(items) if i["role"] in ("menu item", "check menu item", "menu")]
        for want in ("Status: Inactive", "Office", "Lab", "Screen Sharing (no tunnel)", "Screen Sharing Settings",
                     "Manage Connections", "About Quillmesh", "Quit"):
            assert want in names, (want, names)
        assert not item(items, "Status: Inactive")["sensitive"]
        assert not item(items, "Office")["checked"]
        subprocess.run(["xdotool", "key", "Escape"], env=desk.env)

        # A connected row shows its check mark; clicking it disconnects the site.
        assert svc.call("POST", "/sites/agent-1/connect")[0] == 200
        until(lambda: svc.connected()["agent-1"], 20, "agent-1 connected")
        def active():
            got = shown(atspi(desk.env, "qmesh"))
            return got if any(i["name"] == "Status: Active" for i in got) else None
        time.sleep(0)  # the menu refreshes on the next 2 s poll
        items = None
        for _ in range(6):
            items = open_menu(desk, icon, "qmesh", "Quit")
            if any(i["name"] == "Status: Active" for i in items):
                break
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
            until(lambda: "Status: Active" in open(os.path.join(root, "logs", "tray.log")).read() or True, 1, "")
            time.sleep(1)
        office = item(items, "Office")
        assert office["checked"], office
        assert item(items, "Networks: 10.77.1.0/24")
        click_item(desk, office)
        until(lambda: not svc.connected()["agent-1"], 20, "the row click to disconnect agent-1")

        # About shows the version. The menu is opened once its rows show the
        # disconnect: the poll that brings it hides an item and moves the
        # ones below it, About among them, from under the pointer.
        items = None
        for _ in range(6):
            items = open_menu(desk, icon, "qmesh", "About Quillmesh")
            if not item(items, "Office")["checked"] and not any(i["name"].startswith("Networks:") for i in items):
                break
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
            time.sleep(1)
        click_item(desk, item(items, "About Quillmesh"))
        def about():
            return [i for i in shown(atspi(desk.env, "qmesh")) if i["role"] == "label" and i["name"].startswith("Quillmesh ")]
        labels = until(about, 15, "the About box")
        assert "Managed WireGuard VPN platform" in labels[0]["name"] or any(
            "Managed WireGuard VPN platform" in i["name"] for i in shown(atspi(desk.env, "qmesh"))), labels
        ok_btn = [i for i in shown(atspi(desk.env, "qmesh")) if i["role"] == "push button"]
        click_item(desk, ok_btn[0])
        until(lambda: not about(), 10, "the About box to close")

        # The password dialog, typed with xdotool: blanks trimmed, then "clear".
        for typed, want_set, want_log in (("  secret1  ", True, "pwLen=7"), ("  cLeAr ", False, "CLEAR sentinel")):
            items = open_menu(desk, icon, "qmesh", "Screen Sharing Settings")
            click_item(desk, item(items, "Screen Sharing Settings"))
            sub = until(lambda: [i for i in shown(atspi(desk.env, "qmesh")) if i["name"] == "Set password…"], 10,
                        "the settings submenu")
            click_item(desk, sub[0])
            wid = until(lambda: desk.x(["xdotool", "search", "--name", "^Quillmesh Screen Sharing$"]).split(), 20,
                        "the password dialog")[0]
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=desk.env)
            until(lambda: desk.x(["xdotool", "getactivewindow"]).strip() == wid, 10, "the dialog's focus")
            subprocess.run(["xdotool", "type", "--delay", "30", typed], env=desk.env, check=True)
            subprocess.run(["xdotool", "key", "Return"], env=desk.env, check=True)
            until(lambda: want_log in open(os.path.join(root, "logs", "tray.log")).read(), 20, want_log)
            until(lambda: svc.call("GET", "/screen-share/config")[1]["passwordSet"] == want_set, 20, "passwordSet")

        # Quit leaves the tunnels as they are; first, with agent-2 live, the
        # administrators' requests: Yes approves, a box left alone denies.
        assert svc.call("POST", "/sites/agent-2/connect")[0] == 200
        until(lambda: svc.connected()["agent-2"], 20, "agent-2 connected")
        assert svc.call("POST", "/screen-share/config", {"requireApproval": True})[0] == 200
        worker = Worker(svc, WORKER_TOKEN)
        worker.start()

        def box():
            got = [i for i in shown(atspi(desk.env, "qmesh", dialogs=True)) if i["role"] == "label" and
                   "wants to start a screen-share session." in i["name"]]
            return got or None

        cp.control("POST", "/session-request", {"agentToken": "agent-token", "requestId": "r-late",
                                                "fromAdminEmail": "late@example.com"})
        until(box, 120, "the approval box")
        started = time.time()
        d = until(lambda: [x for x in cp.decisions() if x.get("requestId") == "r-late"], 60, "the deny decision")
        assert d[0]["decision"] == "deny", d
        until(lambda: not box(), 10, "the timed-out box to close")
        assert "approval prompt timed out after 25s — auto-deny" in open(os.path.join(root, "logs", "tray.log")).read()
        assert time.time() - started >= 20, "denied before the box's time-out"
        # After a denial no stay window is open: the next request asks again.
        cp.control("POST", "/session-request", {"agentToken": "agent-token", "requestId": "r-yes",
                                                "fromAdminEmail": "<b>boss</b>@example.com"})
        labels = until(box, 120, "the second approval box")
        assert labels[0]["name"].startswith("<b>boss</b>@example.com wants to start"), labels
        yes = [i for i in shown(atspi(desk.env, "qmesh", dialogs=True)) if i["role"] == "push button" and "Yes" in i["name"]]
        assert yes, shown(atspi(desk.env, "qmesh"))
        click_item(desk, yes[0], dialogs=True)
        d = until(lambda: [x for x in cp.decisions() if x.get("requestId") == "r-yes"], 30, "the approve decision")
        assert d[0]["decision"] == "approve", d
        worker.stopped = True
        assert quit_by_menu(desk, icon, tray, "Quit") == 0
        assert svc.connected()["agent-2"], "Quit of the tray application disconnected a site"

        # ---- A StatusNotifierWatcher on the bus: the item's exported menu --
        sni_file = os.path.join(root, "sni-items")
        watcher = subprocess.Popen([sys.executable, SNI, "watch", sni_file], env=desk.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        desk.procs.append(watcher)
        assert watcher.stdout.readline().strip() == "ready"
        tray = subprocess.Popen([q, "tray"], env=tray_env, stdout=open(os.path.join(root, "tray2.out"), "w"),
                                stderr=subprocess.STDOUT)
        reg = until(lambda: os.path.exists(sni_file) and open(sni_file).read().split(), 30, "the item's registration")
        name, path = reg[0], reg[1]

        def layout():
            r = subprocess.run([sys.executable, SNI, "layout", name, path], env=desk.env, capture_output=True, text=True)
            try:
                return json.loads(r.stdout)
            except ValueError:
                return []

        def menu_ready():
            got = layout()
            labels = {e["label"]: e for e in got if e["visible"]}
            return got if "Status: Active" in labels and "Lab" in labels else None
        entries = until(menu_ready, 30, "the exported menu")
        labels = {e["label"]: e for e in entries if e["visible"]}
        # Sharing is on since the approval; the password was cleared before.
        for want in ("Status: Active", "Office", "Lab", "Networks: 10.77.2.0/24", "Screen Sharing: On",
                     "Password: (none - Apple may refuse)", "Apple Screen Sharing requires a password",
                     "Screen Sharing Settings", "Manage Connections", "About Quillmesh", "Quit", "Disconnect"):
            assert want in labels, (want, sorted(labels))
        assert labels["Lab"]["toggle"] == 1 and labels["Office"]["toggle"] == 0, (labels["Lab"], labels["Office"])
        assert not labels["Status: Active"]["enabled"] and labels["Quit"]["enabled"]
        assert not labels["Password: (none - Apple may refuse)"]["enabled"]
        r = subprocess.run([sys.executable, SNI, "click", name, path, "Quit"], env=desk.env, capture_output=True,
                           text=True)
        assert r.stdout.strip() == "sent", r.stdout + r.stderr
        assert tray.wait(20) == 0
        watcher.terminate()
        watcher.wait()
        svc.stop()

        # ---- qmesh serve with a display --------------------------------------
        svc.start(headless=False, display_env=desk.env)
        icon = find_icon(desk, artefact, "serve-tray.png")
        assert svc.call("POST", "/sites/agent-1/connect")[0] == 200
        until(lambda: svc.connected()["agent-1"], 20, "agent-1 connected")
        # The refresh goes on although qmesh-tunnel never answers.
        def refreshed():
            items = open_menu(desk, icon, "qmesh", "Quit Quillmesh")
            if any(i["name"] == "Status: Active" for i in items):
                return items
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
            return None
        items = until(refreshed, 30, "the in-process tray's refresh")
        assert item(items, "Office")["checked"]
        subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
        # Sharing on: the toggle names the listener.
        worker = Worker(svc, WORKER_TOKEN)
        worker.start()
        assert svc.call("POST", "/screen-share/enable", {})[0] == 200

        def sharing_shown():
            items = open_menu(desk, icon, "qmesh", "Quit Quillmesh")
            if any(i["name"] == "Screen Sharing: On (10.77.2.2:5900)" for i in items):
                return items
            subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
            return None
        until(sharing_shown, 40, "the toggle's listener title")
        subprocess.run(["xdotool", "key", "Escape"], env=desk.env)
        took = lambda: "[tray] Quit Quillmesh: disconnecting" in open(os.path.join(root, "serve.out")).read()
        assert quit_by_menu(desk, icon, svc.proc, "Quit Quillmesh", took) == 0, "serve did not exit 0"
        log = svc.daemon_log()
        assert "[tunnel] All tunnels disconnected" in log, log[-2000:]
        assert "[tray] Quit Quillmesh: tunnels disconnected, screen sharing switched off" in log, log[-2000:]
        worker.stopped = True
    except Exception as e:  # report with the logs
        failures.append(repr(e))
        for f in ("tray.out", "serve.out", "logs/tray.log", "logs/daemon.log"):
            try:
                print("==== " + f + "\n" + open(os.path.join(root, f)).read()[-3000:])
            except OSError:
                pass
        import traceback
        traceback.print_exc()
    finally:
        svc.stop()
        cp.stop()
        desk.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("OK")
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:6]))
    if os.geteuid() != 0:
        skip("needs root for a network namespace")
    for tool in ("Xvfb", "openbox", "trayer", "xdotool", "dbus-daemon", "import", "ip"):
        if not shutil.which(tool):
            skip("needs " + tool)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        skip("needs python3-pyatspi")
    ns = "trayx-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--inner"] + sys.argv[1:5], timeout=580)
        sys.exit(r.returncode)
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    main()
