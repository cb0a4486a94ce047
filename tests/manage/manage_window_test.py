#!/usr/bin/python3
"""The connection-manager window as a person sees it: a real `qmesh serve
--headless` in a private network namespace with seeded site connections,
the window opened as the trays open it (powershell stand-in, manage script,
qmesh-manage) on a private Xvfb with openbox, read through AT-SPI on a
private D-Bus session bus and driven with xdotool.

Usage: manage_window_test.py <bin dir> [test names]
The outer run makes the namespace and re-runs itself inside it."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nsmain  # noqa: E402

BIN = None


def wait_for(pred, what, timeout=30.0, interval=0.1):
    """Polls until pred() returns a true value (bounded)."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            last = pred()
        except AssertionError:
            raise  # a check that failed, not a transient
        except Exception as e:  # AT-SPI objects can vanish while a grid reloads
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def tail(text, lines):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def stop(proc, grace=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def human(n, units):
    if n < 1024:
        return "%d %s" % (int(n), units[0])
    v = n / 1024.0
    i = 1
    while v >= 1024 and i < len(units) - 1:
        v /= 1024.0
        i += 1
    return "%.1f %s" % (v, units[i])


def label(site, stats):
    """The Bandwidth cell, worked out here from the service's answers."""
    if not site["connected"]:
        return "-"
    e = stats.get(site["agentId"])
    if e is None:
        return "(no data)"
    if e.get("error"):
        return "(not available)" if "not supported" in e["error"].lower() else "(error)"
    peers = e.get("peers") or []
    if not peers:
        return "(no data)"
    rate = lambda x: "0 B/s" if x < 0 or x != x or x in (float("inf"),) else human(x, ["B/s", "KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s"])
    size = lambda x: human(x, ["B", "KB", "MB", "GB", "TB", "PB", "EB"])
    tx = sum(p["bpsTx"] for p in peers)
    rx = sum(p["bpsRx"] for p in peers)
    return "tx %s  rx %s  (rx %s / tx %s)" % (rate(tx), rate(rx), size(sum(p["rxBytes"] for p in peers)),
                                               size(sum(p["txBytes"] for p in peers)))


class Desktop:
    """Xvfb, a private session bus with the accessibility bus, openbox."""

    def __init__(self, root):
        self.procs = []
        self.a11y = None
        try:
            self.start(root)
        except BaseException:
            self.close()  # what did start is stopped, also when a later step failed
            raise

    def start(self, root):
        self.xvfb_log = os.path.join(root, "xvfb.log")
        for attempt in range(3):
            self.display = self.start_xvfb()
            if self.display:
                break
        if not self.display:
            raise AssertionError("Xvfb gave no display number")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(self.bus)
        self.bus_address = self.bus.stdout.readline().strip()
        if not self.bus_address:
            raise AssertionError("dbus-daemon gave no address")
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                        XDG_RUNTIME_DIR=root, HOME=root)
        self.env.pop("NO_AT_BRIDGE", None)
        self.env.pop("XAUTHORITY", None)
        self.a11y_log = open(os.path.join(root, "a11y.log"), "w")
        self.a11y = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env,
                                     stdout=self.a11y_log, stderr=subprocess.STDOUT)
        self.procs.append(self.a11y)
        self.wm_log = os.path.join(root, "openbox.log")
        with open(self.wm_log, "w") as log:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(self.wm)
        try:
            wait_for(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, timeout=10,
                                            capture_output=True, text=True).stdout.find("window id") >= 0,
                     "openbox to manage the screen", timeout=60)
        except AssertionError as e:
            with open(self.wm_log, errors="replace") as f, open(self.xvfb_log, errors="replace") as x:
                raise AssertionError("%s; openbox %s, said: %s; Xvfb %s, said: %s" % (
                    e, "running" if self.wm.poll() is None else "ended with %r" % self.wm.returncode,
                    tail(f.read(), 10), "running" if self.procs[0].poll() is None else "ended",
                    tail(x.read(), 10))) from None
        # The accessibility registry is on the a11y bus once the launcher answers.
        wait_for(lambda: subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                         "org.a11y.Bus.GetAddress"], env=self.env, capture_output=True,
                                        timeout=10).returncode == 0,
                 "the accessibility bus (%s)" % root, timeout=60)

    def start_xvfb(self):
        """A display of our own; "" when this Xvfb gave up (parallel starts can collide).
        Each test's namespace has its own abstract sockets, so parallel tests
        all get display 0 and compile their keymaps to one shared file name;
        without -noreset every last client leaving recompiles it, and a
        compile that collides with another's ends the server."""
        r, w = os.pipe()
        with open(self.xvfb_log, "a") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                     "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            num += chunk
        os.close(r)
        if not num.strip():
            stop(xvfb)
            return ""
        self.procs.append(xvfb)
        return ":" + num.decode().strip()

    def xdo(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True, capture_output=True, timeout=30)

    def close(self):
        # Children the bus launcher started itself (a11y bus, registry) first, by pid.
        for pid in self.helper_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            stop(p)

    def helper_pids(self):
        out = []
        if self.a11y is None:
            return out
        try:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == self.a11y.pid:
                    out.append(int(entry))
        except OSError:
            pass
        return out


class ManageWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "dbus-send", "wg"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("needs " + tool)
        if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
            raise unittest.SkipTest("needs at-spi2-core")
        cls.dir = tempfile.mkdtemp(prefix="qmm-")
        os.chmod(cls.dir, 0o700)
        cls.desktop = None
        cls.service = None
        try:
            cls._setup()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _setup(cls):
        cls.data = os.path.join(cls.dir, "Quillmesh")
        cls.env = dict(os.environ, PROGRAMDATA=cls.dir, HOME=cls.dir, QMESH_WFP_STATE_DIR=os.path.join(cls.dir, "wfp"),
                       TEMP=os.path.join(cls.dir, "tmp"))
        cls.env.pop("QMESH_LOG_DIR", None)
        os.makedirs(cls.env["TEMP"], mode=0o700)
        key = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()
        pub = subprocess.run(["wg", "pubkey"], input=key, check=True, capture_output=True, text=True).stdout.strip()
        cls.sites = [("agent-1", "Alpha", "10.79.0.2/24", "10.79.0.0/24"),
                     ("agent-2", "Beta & <Co>", "10.79.1.2/24", "10.79.1.0/24, 10.80.0.0/16"),
                     ("agent-3", "Gamma", "10.79.2.2/24", "10.79.2.0/24")]
        for agent, name, addr, allowed in cls.sites:
            subprocess.run([os.path.join(BIN, "qmesh-test-seed-tunnel"), agent, name, key, addr, pub,
                            "198.18.9.1:51820", allowed, "https://cp.test"], env=cls.env, check=True,
                           capture_output=True)
        cls.service_err = os.path.join(cls.dir, "service.err")
        with open(cls.service_err, "w") as err:
            cls.service = subprocess.Popen([os.path.join(BIN, "qmesh"), "serve", "--headless", "--port", "9876",
                                            "--url", "https://cp.test"], env=cls.env, stdout=subprocess.PIPE,
                                           stderr=err, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = cls.service.stdout.readline()
            if not line:
                raise AssertionError("service ended before it listened")
            if line.startswith("Listening on https://127.0.0.1:9876"):
                break
        with open(os.path.join(cls.data, "daemon-auth.token")) as f:
            cls.token = f.read().strip()
        cls.ctx = ssl.create_default_context(cafile=os.path.join(cls.data, "cert.pem"))
        cls.log = os.path.join(cls.data, "Logs", "daemon.log")
        with open(os.path.join(cls.data, "Logs", "tray.log"), "w") as f:
            f.write("tray line 1\ntray line 2\n")
        # The desktop's opener, recording what "Open Dashboard" hands it.
        cls.opened = os.path.join(cls.dir, "xdg-opened")
        opener = os.path.join(cls.dir, "bin")
        os.makedirs(opener)
        with open(os.path.join(opener, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % cls.opened)
        os.chmod(os.path.join(opener, "xdg-open"), 0o755)
        cls.env["PATH"] = opener + ":" + cls.env.get("PATH", "/usr/bin:/bin")
        cls.desktop = Desktop(cls.dir)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.desktop.bus_address
        os.environ["DISPLAY"] = cls.desktop.display
        import pyatspi  # reads the session bus address when first imported
        cls.atspi = pyatspi

    @classmethod
    def tearDownClass(cls):
        if cls.desktop:
            cls.desktop.close()
        stop(cls.service, grace=15)
        if os.environ.get("QMESH_KEEP_TEST_DIR") != "1":
            shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- the service, as an independent client sees it

    def api(self, method, path):
        conn = http.client.HTTPSConnection("127.0.0.1", 9876, context=self.ctx, timeout=30)
        conn.request(method, path, headers={"Authorization": "Bearer " + self.token})
        res = conn.getresponse()
        body = res.read()
        conn.close()
        self.assertEqual(res.status, 200, body)
        return json.loads(body) if body.strip() else None

    def expected_rows(self):
        sites = self.api("GET", "/sites")["sites"]
        stats = {t["agentId"]: t for t in self.api("GET", "/tunnels/stats")["tunnels"]}
        return [[s["siteName"], s["serverURL"], s["address"], s["allowedIPs"], s["endpoint"],
                 "Yes" if s["connected"] else "No", label(s, stats)] for s in sites]

    def connected(self):
        return sorted(s["agentId"] for s in self.api("GET", "/sites")["sites"] if s["connected"])

    # ---- the window through AT-SPI

    def app_env(self, **extra):
        env = dict(self.env, DISPLAY=self.desktop.display, DBUS_SESSION_BUS_ADDRESS=self.desktop.bus_address,
                   XDG_RUNTIME_DIR=self.dir)
        env.update(extra)
        return env

    def open_window(self, server="https://cp.test/api/"):
        proc = subprocess.Popen([os.path.join(BIN, "qmesh-test-show-manage"), server], env=self.app_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop, proc)
        seen = ""
        while "popup launched (pid=" not in seen:
            line = proc.stderr.readline()
            self.assertTrue(line, "the launcher ended before the window started: " + seen)
            seen += line
        pid = int(seen.split("popup launched (pid=")[1].split(")")[0])
        self.addCleanup(self.report_launcher, proc)
        self.addCleanup(self.kill_window, pid)
        return proc, pid, seen

    def report_launcher(self, proc):
        """What the launcher logged (the window's diagnostics once it ended), for a failed run."""
        if proc.poll() is None:
            # The window was just ended: the launcher logs its stderr, then ends itself.
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        stop(proc)
        rest = proc.stderr.read() if proc.stderr and not proc.stderr.closed else ""
        if rest and self.failed:
            sys.stderr.write("--- launcher log (the window's stderr) ---\n" + tail(rest.replace("\\n", "\n"), 40) + "\n")

    def report(self, win):
        """What a person needs when a step timed out: the window's grid and box, the service's side."""
        out = []
        try:
            box = self.showing_box()
            out.append("box: %r" % (box and self.dialog_text(box)))
        except Exception as e:
            out.append("box: (unreadable: %r)" % e)
        try:
            out.append("grid: %r" % (self.rows(win) if win is not None else None))
            t = self.table(win).queryTable()
            out.append("selected rows: %r" % [r for r in range(t.nRows) if t.isRowSelected(r)])
        except Exception as e:
            out.append("grid: (unreadable: %r)" % e)
        try:
            out.append("service sites: %r" % [(s["agentId"], s["connected"]) for s in self.api("GET", "/sites")["sites"]])
        except Exception as e:
            out.append("service sites: (unreachable: %r)" % e)
        # Every listing reloads the stored connections and says so; the firewall traces each
        # call: those lines are left out.
        noise = lambda ln: "[tunnel-trace] loaded" in ln or "[wfp-trace]" in ln
        logged = set()
        for name, path, lines in (("daemon.log", self.log, 30), ("service stderr, not in the log", self.service_err, 10)):
            try:
                with open(path, errors="replace") as f:
                    text = [ln for ln in f.read().splitlines() if not noise(ln) and ln not in logged]
                logged.update(text)
                out.append("--- %s (tail) ---\n%s" % (name, "\n".join(text[-lines:])))
            except OSError as e:
                out.append("--- %s: %s" % (name, e))
        if self.service.poll() is not None:
            out.append("service ended with %r" % self.service.returncode)
        sys.stderr.write("--- state at the failure ---\n" + "\n".join(out) + "\n")

    def kill_window(self, pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def find_window(self, pid):
        desktop = self.atspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != pid:
                continue
            for w in app:
                if w is not None and w.name == "Quillmesh - Manage Connections":
                    return w
        return None

    def find(self, root, pred):
        return self.atspi.utils.findDescendant(root, pred, breadth_first=True)

    def table(self, win):
        return self.find(win, lambda a: a.getRole() in (self.atspi.ROLE_TABLE, self.atspi.ROLE_TREE_TABLE))

    def grid(self, win):
        t = self.table(win).queryTable()
        headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
        rows = [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]
        return headers, rows

    def rows(self, win):
        return self.grid(win)[1]

    def center(self, acc):
        ext = acc.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        return ext.x + ext.width // 2, ext.y + ext.height // 2

    def click(self, acc, button=1):
        x, y = self.center(acc)
        self.desktop.xdo("mousemove", "--sync", x, y)
        self.desktop.xdo("click", button)

    def click_cell(self, win, row, col=0):
        t = self.table(win).queryTable()
        self.click(t.getAccessibleAt(row, col))
        wait_for(lambda: self.table(win).queryTable().isRowSelected(row), "row %d selected" % row, timeout=10)

    def named(self, win, role, name):
        return wait_for(lambda: self.find(win, lambda a: a.getRole() == role and a.name == name),
                        "%s %r" % (role, name), timeout=15)

    def row_of(self, win, site):
        for i, r in enumerate(self.rows(win)):
            if r[0] == site:
                return i
        return None

    def showing_box(self):
        for app in self.atspi.Registry.getDesktop(0):
            if app is None:
                continue
            for w in app:
                if w is not None and w.getRole() in (self.atspi.ROLE_ALERT, self.atspi.ROLE_DIALOG) and \
                        w.getState().contains(self.atspi.STATE_SHOWING):
                    return w
        return None

    def dialog(self, title):
        """The window's message box that is up, whose X title is `title`."""
        dlg = wait_for(self.showing_box, "a message box", timeout=15)
        # The toolkit calls the box showing before the X server has it mapped.
        wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                                        env=self.desktop.env, capture_output=True, text=True, timeout=30).stdout.split(),
                 "a visible window titled %r" % title, timeout=15)
        return dlg

    def dialog_text(self, dlg):
        labels = []
        self.atspi.utils.findAllDescendants(dlg, lambda a: a.getRole() == self.atspi.ROLE_LABEL and labels.append(a.name))
        return labels

    def close_timeout_box(self, box):
        """The box of an action that outlasted the window's 8 s: the service
        goes on with it, as a user who closes the box would see."""
        text = " ".join(self.dialog_text(box))
        self.assertIn("Client.Timeout exceeded", text)
        self.click(self.find(box, lambda a: a.getRole() == self.atspi.ROLE_PUSH_BUTTON))
        wait_for(lambda: self.showing_box() is None, "the box to close", timeout=20)

    def wait_connected(self, agents, what):
        """Until the service has `agents` connected. A box the window shows
        meanwhile is the action's answer: any but the slow service's time-out
        fails here, with its text."""
        def done():
            box = self.showing_box()
            if box is not None:
                self.close_timeout_box(box)
                return None
            return self.connected() == agents
        wait_for(done, what, timeout=60)

    def wait_rows(self, win):
        """Until the grid shows what the service says now. A service slower
        than the window's 8 s (a loaded machine) makes the action fail with
        a time-out box after the service did act: the box is closed and the
        grid refreshed, as a user would."""
        def settled():
            box = self.showing_box()
            if box is not None:
                self.close_timeout_box(box)
                self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Refresh"))
                return None
            rows = self.rows(win)
            if rows and rows[0][0] == "(daemon unreachable)":
                self.assertIn("Client.Timeout exceeded", rows[0][1])
                self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Refresh"))
                return None
            return rows == self.expected_rows() and rows
        try:
            return wait_for(settled, "grid to match the service", timeout=60)
        except AssertionError as e:
            box = self.showing_box()
            raise AssertionError("%s; grid %r, service %r, box %r" % (e, self.rows(win), self.expected_rows(),
                                                                       box and self.dialog_text(box))) from None

    # ---- tests

    failed = False

    def test_manage_connections(self):
        self.win = None
        try:
            self.manage_connections()
        except BaseException:
            self.failed = True
            self.report(self.win)
            raise

    def manage_connections(self):
        self.api("POST", "/sites/agent-1/connect")
        self.assertEqual(self.connected(), ["agent-1"])
        launcher, pid, launched = self.open_window()
        win = self.win = wait_for(lambda: self.find_window(pid), "the window", timeout=60)
        wait_for(lambda: self.rows(win), "the first rows")
        self.wait_rows(win)
        headers, rows = self.grid(win)
        self.assertEqual(headers, ["Site Name", "Server", "VPN IP", "Allowed IPs", "Endpoint", "Connected", "Bandwidth"])
        self.assertEqual(rows, self.expected_rows())
        self.assertEqual([r[0] for r in rows], ["Alpha", "Beta & <Co>", "Gamma"])
        self.assertEqual([r[5] for r in rows], ["Yes", "No", "No"])
        # A live tunnel whose peer never answered has a stats entry without peers.
        self.assertEqual(rows[0][6], "(no data)")
        self.assertEqual([r[6] for r in rows[1:]], ["-", "-"])
        dash = self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Open Dashboard")
        self.assertTrue(dash.getState().contains(self.atspi.STATE_SENSITIVE))

        # Connect / Disconnect on the selected row: Beta takes over from Alpha.
        self.click_cell(win, self.row_of(win, "Beta & <Co>"))
        self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Connect / Disconnect"))
        self.wait_connected(["agent-2"], "Beta connected")
        rows = self.wait_rows(win)
        self.assertEqual([r[5] for r in rows], ["No", "Yes", "No"])

        # Enter on the grid toggles the selected row (kept across the reload) back off.
        self.click_cell(win, self.row_of(win, "Beta & <Co>"))
        self.desktop.xdo("key", "Return")
        self.wait_connected([], "Beta disconnected")
        self.assertEqual([r[5] for r in self.wait_rows(win)], ["No", "No", "No"])

        # The context menu's Connect, on the row right-clicked.
        self.click(self.table(win).queryTable().getAccessibleAt(self.row_of(win, "Gamma"), 0), button=3)
        item = self.named(self.find_app(win), self.atspi.ROLE_MENU_ITEM, "Connect")
        self.assertEqual([m.name for m in self.menu_items(win)], ["Connect", "Disconnect", "", "Delete..."])
        self.click(item)
        self.wait_connected(["agent-3"], "Gamma connected from the context menu")
        self.assertEqual([r[5] for r in self.wait_rows(win)], ["No", "No", "Yes"])

        # Delete: the confirmation first; Cancel keeps the connection, OK removes it.
        self.click_cell(win, self.row_of(win, "Alpha"))
        self.desktop.xdo("key", "Delete")
        dlg = self.dialog("Delete connection")
        self.assertIn("Delete 'Alpha'? Re-importing the .qmesh file is required to restore.", self.dialog_text(dlg))
        self.assert_box_icon(dlg, "Warning", "delete-confirmation.png")
        self.click(self.named(dlg, self.atspi.ROLE_PUSH_BUTTON, "_Cancel") if self.find(
            dlg, lambda a: a.name == "_Cancel") else self.named(dlg, self.atspi.ROLE_PUSH_BUTTON, "Cancel"))
        wait_for(lambda: self.showing_box() is None, "the box to close", timeout=10)
        self.assertEqual(len(self.api("GET", "/sites")["sites"]), 3)
        self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Delete Selected Connection"))
        dlg = self.dialog("Delete connection")
        ok = self.find(dlg, lambda a: a.getRole() == self.atspi.ROLE_PUSH_BUTTON and a.name in ("_OK", "OK"))
        self.click(ok)
        wait_for(lambda: [s["siteName"] for s in self.api("GET", "/sites")["sites"]] == ["Beta & <Co>", "Gamma"],
                 "Alpha deleted")
        self.assertEqual([r[0] for r in self.wait_rows(win)], ["Beta & <Co>", "Gamma"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "tunnels", "agent-1.json")))

        # Logs: the last 200 lines of daemon.log, CR LF between lines.
        with open(self.log, "a") as f:
            for i in range(300):
                f.write("2026/01/01 00:00:00.000000 [test] marker line %d\n" % i)
        self.click(self.named(win, self.atspi.ROLE_PAGE_TAB, "Logs"))

        def daemon_box():
            with open(self.log) as f:
                want = "\r\n".join(f.read().rstrip("\n").split("\n")[-200:])
            for v in self.atspi.utils.findAllDescendants(win, lambda a: a.getRole() == self.atspi.ROLE_TEXT):
                t = v.queryText()
                text = t.getText(0, t.characterCount)
                if "marker line" in text:
                    return text == want and text
            return None
        text = wait_for(daemon_box, "the Daemon box to hold the log's last 200 lines", timeout=20)
        self.assertEqual(text.count("\r\n"), 199)
        self.assertIn("[test] marker line 299", text)  # the service may have logged after it
        self.named(win, self.atspi.ROLE_LABEL, "Daemon: " + self.log)

        tray = [v for v in self.atspi.utils.findAllDescendants(win, lambda a: a.getRole() == self.atspi.ROLE_TEXT)
                if "tray line" in v.queryText().getText(0, -1)]
        self.assertEqual([v.queryText().getText(0, -1) for v in tray], ["tray line 1\r\ntray line 2"])

        # Open Dashboard hands the dashboard address to the desktop's opener.
        self.click(self.named(win, self.atspi.ROLE_PAGE_TAB, "Connections"))
        self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Open Dashboard"))
        wait_for(lambda: os.path.exists(self.opened) and open(self.opened).read() == "https://cp.test\n",
                 "the dashboard address at the opener")

        # Close: the launcher logs the window's end with its diagnostics.
        self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Close"))
        launcher.wait(timeout=30)
        err = launched + launcher.stderr.read()
        self.assertEqual(launcher.returncode, 0, err)
        self.assertIn("[manage] popup launched (pid=", err)
        self.assertIn("[manage] popup exited: err=<nil> stderr=\"manage: ", err)
        for needle in ["manage: -> GET https://127.0.0.1:9876/sites", "manage: <- 200 (",
                       "manage: -> POST https://127.0.0.1:9876/sites/agent-2/connect",
                       "manage: -> DELETE https://127.0.0.1:9876/sites/agent-1", "manage: token: loaded (len=64 hash=",
                       "manage: icon: loaded " + os.path.join(self.env["TEMP"], "Quillmesh-Manage.ico")]:
            self.assertIn(needle, err)
        self.assertNotIn(self.token, err)
        script = os.path.join(self.env["TEMP"], "Quillmesh-Manage.ps1")
        self.assertEqual(os.stat(script).st_mode & 0o777, 0o600)

    def find_app(self, win):
        return win.getApplication()

    def menu_items(self, win):
        app = self.find_app(win)
        menus = self.atspi.utils.findAllDescendants(
            app, lambda a: a.getRole() == self.atspi.ROLE_POPUP_MENU or (a.getRole() == self.atspi.ROLE_MENU and
                                                                        a.getState().contains(self.atspi.STATE_SHOWING)))
        for m in menus:
            kids = [c for c in m if c is not None]
            if any(c.name == "Delete..." for c in kids):
                return kids
        return []

    def assert_box_icon(self, dlg, name, shot):
        """The box shows its icon: an image of dialog size named for its kind."""
        icon = wait_for(lambda: self.find(dlg, lambda a: a.getRole() == self.atspi.ROLE_ICON), "the box's icon",
                        timeout=15)
        self.assertEqual(icon.name, name)
        self.assertTrue(icon.getState().contains(self.atspi.STATE_SHOWING))
        ext = icon.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        self.assertGreaterEqual(min(ext.width, ext.height), 32)
        artefacts = os.environ.get("QMESH_ARTEFACTS")
        if artefacts:
            os.makedirs(artefacts, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(artefacts, shot)], env=self.desktop.env)

    def test_a_refused_token_reads_as_not_authorized(self):
        wrong = os.path.join(self.dir, "wrong-token")
        with open(wrong, "w") as f:
            f.write("x" * 64 + "\n")
        for token_path in (os.path.join(self.dir, "no-such-token"), wrong):
            with self.subTest(token=os.path.basename(token_path)):
                self.refused_token(token_path)

    def refused_token(self, token_path):
        proc = subprocess.Popen([os.path.join(BIN, "qmesh-manage"), "-Url", "", "-LogPath", "", "-IconPath", "",
                                 "-TokenPath", token_path],
                                env=self.app_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(stop, proc)
        win = wait_for(lambda: self.find_window(proc.pid), "the window", timeout=60)
        rows = wait_for(lambda: self.rows(win), "the error row")
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][0], "(not authorized)")
        self.assertIn("HTTP 401", rows[0][1])
        self.assertIn("token (missing or wrong)", rows[0][1])
        dash = self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Open Dashboard")
        self.assertFalse(dash.getState().contains(self.atspi.STATE_SENSITIVE))
        self.assertEqual(dash.description, "Dashboard URL not configured")
        self.named(win, self.atspi.ROLE_LABEL, "Log path unknown")
        self.click(self.named(win, self.atspi.ROLE_PUSH_BUTTON, "Close"))
        proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("manage: !! [1] HttpStatusError: GET https://127.0.0.1:9876/sites: the service answered HTTP 401",
                      proc.stderr.read())

    def test_help_and_bad_parameters_answer_with_the_usage(self):
        cases = ((["--help"], 0), (["-h"], 0), (["-?"], 0), (["--bogus"], 2), (["-Url"], 2),
                 (["-TokenPath", "t", "extra"], 2))
        for args, code in cases:
            with self.subTest(args=args):
                res = subprocess.run([os.path.join(BIN, "qmesh-manage")] + args, env=dict(self.env, DISPLAY=""),
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(res.returncode, code, res.stderr)
                usage = res.stdout if code == 0 else res.stderr
                self.assertIn("Usage: qmesh-manage [-Url address] [-LogPath path] [-IconPath path] [-TokenPath path]",
                              usage)
                self.assertNotIn("Stack:", res.stdout + res.stderr)
                self.assertNotIn("Manage Connections error", res.stdout + res.stderr)
                if code:
                    self.assertTrue(res.stderr.startswith("qmesh-manage: "), res.stderr)

    def test_without_powershell_the_dashboard_reaches_rundll32(self):
        record = os.path.join(self.dir, "opened")
        env = dict(self.env, QMESH_RUNDLL32_RECORD=record)
        res = subprocess.run([os.path.join(BIN, "qmesh-test-show-manage"), "--no-powershell", "https://cp.test/api/"],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("[manage] PowerShell not found: file does not exist \u2014 opening dashboard in browser",
                      res.stderr)
        wait_for(lambda: os.path.exists(record) and open(record).read() == "https://cp.test\n", "the recorded address")

    def test_window_without_display_fails_with_status_1(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env["DISPLAY"] = ""
        res = subprocess.run([os.path.join(BIN, "qmesh-manage"), "-TokenPath", ""], env=env, capture_output=True,
                             timeout=30)
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"Manage Connections error: cannot open display\r\n\r\nStack:\r\n", res.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        BIN = sys.argv[2]
        sys.argv = [sys.argv[0], "-v"] + sys.argv[3:]
        sys.exit(nsmain.inner())
    else:
        sys.exit(nsmain.outer("qmm", __file__))
