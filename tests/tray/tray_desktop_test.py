#!/usr/bin/env python3
"""The trays as a person meets them on a desktop: rows that carry a sub-item
(a tunnel's throughput, a firewall rule's Retry) clicked on the XEmbed and
the StatusNotifier presenters, message boxes with their icons and placed so
that each shows, `qmesh tray` without a display, and its end on SIGTERM.
Xvfb with openbox and trayer, a private D-Bus session bus with AT-SPI,
xdotool as the hand; screenshots go to the artefacts folder.

Usage: tray_desktop_test.py <qmesh> <seed-tool> <tray-gtk test program> <artefact-dir> [test names]
The outer run makes a network namespace and re-runs itself inside it."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import nsmain  # noqa: E402
import tray_x_test as tx  # noqa: E402

QMESH = SEED = PROGRAM = ARTEFACTS = None
PROGRAM_APP = "qmesh-test-tray-gtk"

# The dialog windows of an application with their labels, buttons and
# icons, and the menu items that show (with hover and check states).
READER = r'''
import json, sys, pyatspi
want, what = sys.argv[1], sys.argv[2]
# Roles by what they are, named as AT-SPI 2.46 names them (2.56 says
# "button" for a push button).
ROLES = {
    pyatspi.ROLE_MENU_ITEM: "menu item",
    pyatspi.ROLE_CHECK_MENU_ITEM: "check menu item",
    pyatspi.ROLE_MENU: "menu",
    pyatspi.ROLE_LABEL: "label",
    pyatspi.ROLE_PUSH_BUTTON: "push button",
    pyatspi.ROLE_ICON: "icon",
    pyatspi.ROLE_DIALOG: "dialog",
    pyatspi.ROLE_ALERT: "alert",
}
out = []
def walk(acc, win, depth=0):
    if acc is None or depth > 40: return
    try:
        role = ROLES.get(acc.getRole()); name = acc.name or ""; st = acc.getState()
    except Exception:
        return
    if depth > 0 and not st.contains(pyatspi.STATE_SHOWING): return
    if role is not None:
        e = None
        try:
            c = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS); e = [c.x, c.y, c.width, c.height]
        except Exception: pass
        out.append({"role": role, "name": name, "win": win, "checked": st.contains(pyatspi.STATE_CHECKED),
                    "selected": st.contains(pyatspi.STATE_SELECTED) or st.contains(pyatspi.STATE_ARMED),
                    "sensitive": st.contains(pyatspi.STATE_SENSITIVE), "extents": e})
    for i in range(acc.childCount):
        try: walk(acc.getChildAtIndex(i), win, depth + 1)
        except Exception: pass
for app in pyatspi.Registry.getDesktop(0):
    if app is None or (app.name or "") != want: continue
    for i in range(app.childCount):
        try:
            w = app.getChildAtIndex(i)
            is_box = w.getRoleName() in ("alert", "dialog")
            if (what == "dialogs") == is_box: walk(w, i)
        except Exception: pass
print(json.dumps(out))
'''


def read(env, app, what):
    r = subprocess.run([sys.executable, "-c", READER, app, what], env=env, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return []


# The icon theme's own picture for a name: "colour" when the theme has a
# full-colour one, else the alpha mask ("0"/"1" a pixel, rows top-down) of its
# one-colour (symbolic) picture at that size, which GTK draws in the text's
# colour. Adwaita 48 keeps only the one-colour dialog icons (GTK's built-in
# small ones do not count as the theme's).
THEME_PICTURE = r'''
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GdkPixbuf
name, size = sys.argv[1], int(sys.argv[2])
theme = Gtk.IconTheme.get_default()
info = theme.lookup_icon(name, size, 0)
fn = info.get_filename() if info is not None else None
if fn and not fn.startswith("/org/gtk/") and not info.is_symbolic():
    print("colour")
    sys.exit(0)
fn = theme.lookup_icon(name + "-symbolic", size, Gtk.IconLookupFlags.FORCE_SIZE).get_filename()
pb = GdkPixbuf.Pixbuf.new_from_file_at_size(fn, size, size)
px, n, stride = pb.get_pixels(), pb.get_n_channels(), pb.get_rowstride()
print("".join("1" if px[y * stride + x * n + 3] > 127 else "0" for y in range(size) for x in range(size)))
'''


def theme_picture(env, name, size):
    r = subprocess.run([sys.executable, "-c", THEME_PICTURE, name, str(size)], env=env, capture_output=True,
                       text=True, timeout=60)
    return r.stdout.strip() or r.stderr


def box_parts(env, caption, app=PROGRAM_APP, text=None):
    """What the box holds whose text names it (the test program's boxes
    end with " called <caption>.")."""
    got = read(env, app, "dialogs")
    text = text or (lambda t: t.endswith(" called %s." % caption))
    wins = {i["win"] for i in got if i["role"] == "label" and text(i["name"])}
    return [i for i in got if i["win"] in wins]


def press(desk, caption, button="OK", app=PROGRAM_APP, text=None):
    """Clicks a button of that box where it is (two reads agreeing)."""
    def find():
        return [i for i in box_parts(desk.env, caption, app, text) if i["role"] == "push button" and
                button in i["name"]]

    def settled():
        a, b = find(), find()
        return a[0] if a and b and a[0]["extents"] == b[0]["extents"] else None
    x, y, w, h = tx.until(settled, 30, "the %s button of %s" % (button, caption))["extents"]
    desk.click(x + w // 2, y + h // 2)


def press_ok(desk, caption):
    press(desk, caption)


def both_in_sight(a, b):
    """Neither box hides the other: apart, or offset on both axes."""
    (x1, y1, w1, h1), (x2, y2, w2, h2) = a, b
    apart = x1 + w1 <= x2 or x2 + w2 <= x1 or y1 + h1 <= y2 or y2 + h2 <= y1
    return apart or (abs(x2 - x1) >= 24 and abs(y2 - y1) >= 24)


def frames(desk, title):
    """The visible windows of that title with their geometry, once placed."""
    out = []
    for wid in desk.x(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).split():
        g = desk.x(["xdotool", "getwindowgeometry", "--shell", wid])
        v = dict(l.split("=") for l in g.split() if "=" in l)
        if "X" in v:
            out.append((int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])))
    return sorted(out)


def shot(desk, name):
    subprocess.run(["import", "-window", "root", os.path.join(ARTEFACTS, name)], env=desk.env)


class Program:
    """The test program: commands in, its lines out."""

    def __init__(self, env, log):
        self.log = log
        self.proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(log, "w"), text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("ready")

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.strip())
                self.cv.notify_all()

    def wait_line(self, want, limit=30):
        with self.cv:
            if not self.cv.wait_for(lambda: want in self.lines, limit):
                raise AssertionError("no line %r from the program; it said %r and logged %r" % (
                    want, self.lines, open(self.log).read()[-2000:]))
            self.lines.remove(want)

    def saw(self, want):
        with self.cv:
            return want in self.lines

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def command(self, line):
        self.send(line)
        self.wait_line("done " + line)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def hover(desk, it):
    x, y, w, h = it["extents"]
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2)], env=desk.env, check=True)


def menu_entry(desk, app, name):
    got = [i for i in read(desk.env, app, "menus") if i["name"] == name]
    return got[0] if got else None


class DesktopCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qmtd-")
        self.desk = tx.Desktop(self.root)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.desk.close)

    def watcher(self):
        """A StatusNotifierWatcher of ours on the desktop's bus; the file
        lists the items that register."""
        items = os.path.join(self.root, "sni-items-%d" % len(self.desk.procs))
        w = subprocess.Popen([sys.executable, tx.SNI, "watch", items], env=self.desk.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.desk.procs.append(w)
        self.assertEqual(w.stdout.readline().strip(), "ready")
        return w, items

    def exported(self, items, log=None):
        try:
            reg = tx.until(lambda: os.path.exists(items) and open(items).read().split(), 30, "the item's registration")
        except AssertionError as e:
            said = open(log).read()[-2000:] if log and os.path.exists(log) else ""
            raise AssertionError("%s; the program logged %r" % (e, said)) from None
        name, path = reg[0], reg[1]

        def layout():
            r = subprocess.run([sys.executable, tx.SNI, "layout", name, path], env=self.desk.env, capture_output=True,
                               text=True)
            try:
                return {e["label"]: e for e in json.loads(r.stdout) if e["visible"]}
            except ValueError:
                return {}

        def click(label):
            r = subprocess.run([sys.executable, tx.SNI, "click", name, path, label], env=self.desk.env,
                               capture_output=True, text=True)
            self.assertEqual(r.stdout.strip(), "sent", r.stdout + r.stderr)
        return layout, click


class Presenter(DesktopCase):
    """The GTK presenter with rows shaped like the trays'."""

    def start(self):
        p = Program(self.desk.env, os.path.join(self.root, "program.err"))
        self.addCleanup(p.stop)
        return p

    def test_rows_with_sub_items_on_the_xembed_presenter(self):
        p = self.start()
        icon = tx.find_icon(self.desk, ARTEFACTS, "presenter-xembed-icon.png")
        items = tx.open_menu(self.desk, icon, PROGRAM_APP, "Row A")
        row = tx.item(items, "Row A")
        detail = tx.item(items, "A detail")
        # The sub-item shows right below its row, in the same menu.
        self.assertEqual(row["role"], "check menu item")
        self.assertFalse(row["checked"])
        self.assertFalse(detail["sensitive"])
        self.assertEqual(detail["extents"][0], row["extents"][0])
        self.assertTrue(0 < detail["extents"][1] - row["extents"][1] <= 2 * row["extents"][3], (row, detail))
        # Resting the pointer on the row leaves its check mark alone.
        hover(self.desk, row)
        tx.until(lambda: (menu_entry(self.desk, PROGRAM_APP, "Row A") or {}).get("selected"), 20, "the row under the pointer")
        self.assertFalse(menu_entry(self.desk, PROGRAM_APP, "Row A")["checked"])
        shot(self.desk, "presenter-xembed-row-hovered.png")
        # A click reaches the program; the mark stays as the program has it.
        tx.click_item(self.desk, row, PROGRAM_APP)
        p.wait_line("clicked Row A")
        items = tx.open_menu(self.desk, icon, PROGRAM_APP, "Row A")
        self.assertFalse(tx.item(items, "Row A")["checked"])
        subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env)
        p.command("check Row A")
        items = tx.open_menu(self.desk, icon, PROGRAM_APP, "Row A")
        self.assertTrue(tx.item(items, "Row A")["checked"])
        # A row with a sub-item inside a sub-menu (the firewall rows).
        tx.click_item(self.desk, tx.item(items, "Group"), PROGRAM_APP)
        rb = tx.until(lambda: menu_entry(self.desk, PROGRAM_APP, "Row B"), 20, "the group's rows")
        retry = tx.until(lambda: menu_entry(self.desk, PROGRAM_APP, "Retry B"), 20, "the row's Retry")
        self.assertTrue(rb["checked"])
        self.assertEqual(retry["extents"][0], rb["extents"][0])
        self.assertGreater(retry["extents"][1], rb["extents"][1])
        shot(self.desk, "presenter-xembed-group.png")
        tx.click_item(self.desk, rb, PROGRAM_APP)
        p.wait_line("clicked Row B")
        items = tx.open_menu(self.desk, icon, PROGRAM_APP, "Group")
        tx.click_item(self.desk, tx.item(items, "Group"), PROGRAM_APP)
        rb = tx.until(lambda: menu_entry(self.desk, PROGRAM_APP, "Row B"), 20, "the group's rows again")
        self.assertTrue(rb["checked"])
        tx.click_item(self.desk, menu_entry(self.desk, PROGRAM_APP, "Retry B"), PROGRAM_APP)
        p.wait_line("clicked Retry B")
        self.assertFalse(p.saw("clicked Group"))

    def test_rows_with_sub_items_on_the_status_notifier_presenter(self):
        _, items = self.watcher()
        p = self.start()
        layout, click = self.exported(items, p.log)
        menu = tx.until(lambda: (lambda l: l if "Row A" in l and "Row B" in l else None)(layout()), 30, "the menu")
        self.assertEqual(menu["Row A"]["toggleType"], "checkmark")
        self.assertEqual(menu["Row A"]["toggle"], 0)
        self.assertEqual(menu["Row B"]["toggle"], 1)
        # Sub-items of a row sit beside it, so the host shows the row as an
        # item to click, not as a sub-menu to open.
        self.assertEqual(menu["A detail"]["depth"], menu["Row A"]["depth"])
        self.assertEqual(menu["Retry B"]["depth"], menu["Row B"]["depth"])
        for label, was in (("Row A", 0), ("Row B", 1), ("Retry B", -1)):
            click(label)
            p.wait_line("clicked " + label)
            # A change the program makes after the click shows once the click
            # has been handled; the row's mark is then as the program set it.
            p.command("hide A detail")
            tx.until(lambda: "A detail" not in layout(), 20, "the later change")
            self.assertEqual(layout()[label]["toggle"], was, label)
            p.command("show A detail")
            tx.until(lambda: "A detail" in layout(), 20, "the detail again")

    def test_message_boxes_show_their_icons(self):
        p = self.start()
        # The icon theme's pictures: an orange triangle, a red disc, a grey
        # bulb (the box's own background is near white).
        cases = (("warning", "Warning", lambda r, g, b: r > 200 and 120 < g < 190 and b < 120),
                 ("error", "Error", lambda r, g, b: r > 150 and g < 60 and b < 60),
                 ("information", "Information", lambda r, g, b: 90 < r < 215 and 90 < g < 215 and 80 < b < 215))
        for kind, accessible, colour in cases:
            caption = "Box-" + kind
            p.send("box %s %s" % (kind, caption))
            tx.until(lambda: self.desk.x(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % caption]).split(),
                     30, "the %s box on the screen" % kind)
            icons = tx.until(lambda: [i for i in box_parts(self.desk.env, caption) if i["role"] == "icon"], 30,
                             "the %s box's icon" % kind)
            self.assertEqual(icons[0]["name"], accessible)
            x, y, w, h = icons[0]["extents"]
            self.assertGreaterEqual(min(w, h), 32, icons[0])
            shot(self.desk, "box-%s.png" % kind)
            rgb = self.desk.root_rgb()
            picture = theme_picture(self.desk.env, "dialog-" + kind, min(w, h))
            if picture == "colour":
                hits = 0
                for yy in range(y, y + h):
                    for xx in range(x, x + w):
                        i = (yy * 1024 + xx) * 3
                        if colour(rgb[i], rgb[i + 1], rgb[i + 2]):
                            hits += 1
                self.assertGreaterEqual(hits, 30, "the %s icon is not drawn at %r" % (kind, icons[0]["extents"]))
            else:
                # One colour: the shape tells the pictures apart. The drawn
                # icon's dark pixels are the theme picture's (edges aside).
                size = min(w, h)
                self.assertEqual(len(picture), size * size, picture)
                drawn, agree = 0, 0
                for yy in range(size):
                    for xx in range(size):
                        i = ((y + yy) * 1024 + x + xx) * 3
                        dark = max(rgb[i], rgb[i + 1], rgb[i + 2]) < 128
                        drawn += dark
                        agree += dark == (picture[yy * size + xx] == "1")
                self.assertGreaterEqual(drawn, 30, "the %s icon is not drawn at %r" % (kind, icons[0]["extents"]))
                self.assertGreaterEqual(agree, size * size * 95 // 100,
                                        "the %s icon at %r is not the theme's picture" % (kind, icons[0]["extents"]))
            press_ok(self.desk, caption)
            p.wait_line("answer %s 1" % caption)

    def test_a_second_box_leaves_the_first_in_sight(self):
        p = self.start()
        # One box opened while the other is on the screen, then two at once
        # (the second before the window manager has placed the first).
        for captions in (("First-box", "Second-box"), ("Third-box", "Fourth-box")):
            if captions[0] == "First-box":
                p.send("box warning First-box")
                tx.until(lambda: frames(self.desk, "First-box"), 30, "the first box")
                p.send("box warning Second-box")
            else:
                p.send("box warning Third-box")
                p.send("box warning Fourth-box")
            placed = [tx.until(lambda c=c: frames(self.desk, c), 30, c)[0] for c in captions]
            shot(self.desk, "%s-and-%s.png" % captions)
            self.assertTrue(both_in_sight(*placed), placed)
            # Each box keeps its own answer.
            for caption in reversed(captions):
                press_ok(self.desk, caption)
                p.wait_line("answer %s 1" % caption)


class TrayCommand(unittest.TestCase):
    """`qmesh tray` itself."""

    def env(self, root, **extra):
        env = dict(os.environ, PROGRAMDATA=os.path.join(root, "pd"), HOME=os.path.join(root, "home"),
                   QMESH_LOG_DIR=os.path.join(root, "logs"), TEMP=os.path.join(root, "tmp"))
        env.update(extra)
        return env

    def test_without_a_display_it_ends_at_once(self):
        root = tempfile.mkdtemp(prefix="qmtn-")
        self.addCleanup(shutil.rmtree, root, True)
        for display in ("", ":9999"):
            env = self.env(root, DISPLAY=display)
            env.pop("WAYLAND_DISPLAY", None)
            res = subprocess.run([QMESH, "tray"], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(res.returncode, 1, res.stderr)
            self.assertIn("no desktop to show the tray on: cannot open display", res.stderr)
            log = open(os.path.join(root, "logs", "tray.log")).read()
            self.assertIn("[tray] no desktop to show the tray on: cannot open display", log)
            # It never asked the service for anything.
            self.assertNotIn("pollTrayActions", log)
            self.assertNotIn("/sites poll failed", log)


class WithService(DesktopCase):
    """A real service in this namespace with two stored sites."""

    def setUp(self):
        super().setUp()
        root = self.root
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        self.q = os.path.join(bindir, "qmesh")
        shutil.copy(QMESH, self.q)
        env = dict(os.environ, PATH=bindir + ":" + os.path.dirname(os.path.abspath(QMESH)) + ":" + os.environ["PATH"],
                   TEMP=os.path.join(root, "tmp"))
        os.makedirs(env["TEMP"], mode=0o700)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.cp = tx.ControlPlane(root)
        self.addCleanup(self.cp.stop)
        env.update(QMESH_SCRIPTED_WORKER_TOKEN=tx.WORKER_TOKEN)
        for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"):
            env.pop(k, None)  # the desktop's, when it runs with one
        self.svc = tx.Service(self.q, root, env, self.cp.ca)
        for agent, site, n in (("agent-1", "Office", 1), ("agent-2", "Lab", 2)):
            subprocess.run([SEED, agent, site, tx.KEY, "10.78.%d.2/32" % n, tx.PUB, "127.0.0.1:5183%d" % n,
                            "10.78.%d.0/24" % n, self.cp.url], env=self.svc.env, check=True)
        # The seeded records carry the agent token "agent-token".
        self.cp.control("POST", "/state", {"agent_token": "agent-token", "session_wait_ms": 3000})
        self.addCleanup(self.svc.stop)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.logs()

    def logs(self):
        for f in ("tray.out", "serve.out", "logs/tray.log", "logs/daemon.log"):
            try:
                print("==== " + f + "\n" + open(os.path.join(self.root, f)).read()[-3000:])
            except OSError:
                pass

    def serve_rows(self, name):
        """`qmesh serve` with its own tray: the tunnel rows with their
        throughput line, clicked as a person does."""
        self.svc.start(headless=False, display_env=self.desk.env)
        icon = tx.find_icon(self.desk, ARTEFACTS, name + "-icon.png")
        items = tx.open_menu(self.desk, icon, "qmesh", "Office")
        self.assertFalse(tx.item(items, "Office")["checked"])
        self.assertIn("Status: Inactive", [i["name"] for i in items])
        hover(self.desk, tx.item(items, "Lab"))
        tx.until(lambda: (menu_entry(self.desk, "qmesh", "Lab") or {}).get("selected"), 20, "Lab under the pointer")
        for row in ("Office", "Lab"):
            self.assertFalse(menu_entry(self.desk, "qmesh", row)["checked"], row)
        tx.click_item(self.desk, tx.item(items, "Office"))
        tx.until(lambda: self.svc.connected()["agent-1"], 30, "the row's click to connect agent-1")

        def active():
            got = tx.open_menu(self.desk, icon, "qmesh", "Office")
            if any(i["name"] == "Status: Active" for i in got):
                return got
            subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env)
            return None
        items = tx.until(active, 60, "the refresh after the connect")
        office = tx.item(items, "Office")
        self.assertTrue(office["checked"])
        self.assertFalse(tx.item(items, "Lab")["checked"])
        # The live row's throughput line shows right below it.
        below = [i for i in items if i["extents"] and i["extents"][1] > office["extents"][1] and
                 i["extents"][0] == office["extents"][0] and i["role"] == "menu item"]
        below.sort(key=lambda i: i["extents"][1])
        self.assertTrue(below and below[0]["name"] and below[0]["name"] != "Lab" and not below[0]["sensitive"],
                        below[:2])
        shot(self.desk, name + "-live-row.png")
        tx.click_item(self.desk, office)
        tx.until(lambda: not self.svc.connected()["agent-1"], 30, "the second click to disconnect agent-1")

    def test_service_tray_rows_on_the_xembed_presenter(self):
        self.serve_rows("serve-xembed")

    def test_service_tray_rows_on_the_status_notifier_presenter(self):
        _, items = self.watcher()
        self.svc.start(headless=False, display_env=self.desk.env)
        layout, click = self.exported(items)
        tx.until(lambda: "Lab" in layout() and "Office" in layout(), 30, "the rows")
        click("Lab")
        tx.until(lambda: self.svc.connected()["agent-2"], 30, "the row's click to connect agent-2")
        menu = tx.until(lambda: (lambda l: l if "Status: Active" in l else None)(layout()), 30, "the refresh")
        self.assertEqual(menu["Lab"]["toggle"], 1)
        self.assertEqual(menu["Office"]["toggle"], 0)
        click("Lab")
        tx.until(lambda: not self.svc.connected()["agent-2"], 30, "the second click to disconnect agent-2")
        menu = tx.until(lambda: (lambda l: l if "Status: Inactive" in l else None)(layout()), 30, "the refresh")
        self.assertEqual(menu["Lab"]["toggle"], 0)

    def tray(self, **extra):
        """`qmesh tray` on the desktop against the service."""
        env = dict(self.desk.env, **{k: self.svc.env[k] for k in ("PROGRAMDATA", "HOME", "QMESH_LOG_DIR", "PATH",
                                                                    "TEMP")})
        env.update(extra)
        err = open(os.path.join(self.root, "tray.out"), "w")
        tray = subprocess.Popen([self.q, "tray"], env=env, stdout=err, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: tray.poll() is None and (tray.kill(), tray.wait()))
        return tray

    def approvals_asked(self):
        """The service up with a live tunnel, approval per session on, and a
        scripted worker."""
        self.svc.start()
        self.assertEqual(self.svc.call("POST", "/sites/agent-1/connect")[0], 200)
        tx.until(lambda: self.svc.connected()["agent-1"], 20, "agent-1 connected")
        self.assertEqual(self.svc.call("POST", "/screen-share/config", {"requireApproval": True})[0], 200)
        worker = tx.Worker(self.svc, tx.WORKER_TOKEN)
        worker.start()
        self.addCleanup(setattr, worker, "stopped", True)

    def test_two_approval_requests_show_two_boxes_in_sight(self):
        self.approvals_asked()
        self.tray()
        tx.find_icon(self.desk, ARTEFACTS, "approval-tray-icon.png")
        for rid, who in (("r-one", "one@example.com"), ("r-two", "two@example.com")):
            self.cp.control("POST", "/session-request", {"agentToken": "agent-token", "requestId": rid,
                                                         "fromAdminEmail": who})
        title = "Quillmesh - Screen Share Request"
        placed = tx.until(lambda: (lambda f: f if len(f) == 2 else None)(frames(self.desk, title)), 90, "two boxes")
        shot(self.desk, "two-approval-boxes.png")
        self.assertTrue(both_in_sight(*placed), placed)
        # Each box answers for its own request, within the 25 s after which
        # it denies by itself: the boxes are read once they stay put.
        tx.until(lambda: (lambda a, b: a if a == b else None)(frames(self.desk, title), frames(self.desk, title)), 20,
                 "the boxes in place")
        parts = read(self.desk.env, "qmesh", "dialogs")
        self.assertEqual(sorted(i["name"] for i in parts if i["role"] == "icon"), ["Warning", "Warning"], parts)
        for who, button, rid, decision, left in (("two@", "Yes", "r-two", "approve", 1), ("one@", "No", "r-one", "deny", 0)):
            for _ in range(3):
                win = [i["win"] for i in parts if i["role"] == "label" and i["name"].startswith(who)][0]
                x, y, w, h = [i for i in parts if i["win"] == win and i["role"] == "push button" and
                              button in i["name"]][0]["extents"]
                self.desk.click(x + w // 2, y + h // 2)
                try:
                    tx.until(lambda: len(frames(self.desk, title)) == left, 5, "the box to close")
                    break
                except AssertionError:
                    parts = read(self.desk.env, "qmesh", "dialogs")
            got = tx.until(lambda: [x for x in self.cp.decisions() if x.get("requestId") == rid], 30, rid)
            self.assertEqual(got[0]["decision"], decision, open(os.path.join(self.root, "logs", "tray.log")).read()[-1500:])
            parts = read(self.desk.env, "qmesh", "dialogs")

    def test_without_a_tray_host_the_boxes_still_show(self):
        for p in self.desk.procs:
            if p.args[0] == "trayer":
                p.terminate()
                p.wait()
        tx.until(lambda: not self.desk.x(["xdotool", "search", "--class", "trayer"]).strip(), 20, "trayer gone")
        self.approvals_asked()
        tray = self.tray()
        log = os.path.join(self.root, "logs", "tray.log")
        tx.until(lambda: os.path.exists(log) and "pollTrayActions tick" in open(log).read(), 30, "a poll pass")
        self.cp.control("POST", "/session-request", {"agentToken": "agent-token", "requestId": "r-host",
                                                     "fromAdminEmail": "host@example.com"})
        tx.until(lambda: frames(self.desk, "Quillmesh - Screen Share Request"), 90, "the approval box")
        shot(self.desk, "approval-without-tray-host.png")
        press(self.desk, "host@", "Yes", "qmesh", lambda t: t.startswith("host@"))
        got = tx.until(lambda: [x for x in self.cp.decisions() if x.get("requestId") == "r-host"], 30, "the decision")
        self.assertEqual(got[0]["decision"], "approve")
        self.assertIsNone(tray.poll(), "the tray ended without a tray host")

    def test_firewall_row_with_its_retry_takes_the_click(self):
        """A firewall rule's row (a checkbox with its Retry) in `qmesh tray`,
        inside the "Firewall rules" sub-menu, clicked as a person does."""
        self.cp.control("POST", "/state", {"managed_firewall_enabled": True, "firewall_rules": [
            {"ruleId": "r-ssh", "sourcePeerPubkey": tx.PUB, "sourcePeerVpnIp": "10.78.1.1", "port": 22,
             "proto": "tcp", "action": "allow"}]})
        self.svc.env["QMESH_TEST_HEARTBEAT_SEC"] = "1"
        self.svc.start()
        self.assertEqual(self.svc.call("POST", "/sites/agent-1/connect")[0], 200)

        def status():
            st = self.svc.call("GET", "/firewall/state")[1]
            return {r["ruleId"]: r["status"] for r in st.get("rules", [])} if isinstance(st, dict) else {}
        tx.until(lambda: status().get("r-ssh") == "pending", 60, "the rule pending at the service")
        self.tray()
        icon = tx.find_icon(self.desk, ARTEFACTS, "firewall-tray-icon.png")
        items = tx.open_menu(self.desk, icon, "qmesh", "Firewall rules (1 pending)")
        tx.click_item(self.desk, tx.item(items, "Firewall rules (1 pending)"))
        row = tx.until(lambda: [i for i in read(self.desk.env, "qmesh", "menus") if i["name"].startswith("22/tcp <- ")],
                       20, "the rule's row")[0]
        self.assertEqual(row["role"], "check menu item")
        self.assertFalse(row["checked"])
        hover(self.desk, row)
        tx.until(lambda: (menu_entry(self.desk, "qmesh", row["name"]) or {}).get("selected"), 20, "the row under the pointer")
        self.assertFalse(menu_entry(self.desk, "qmesh", row["name"])["checked"])
        shot(self.desk, "firewall-row.png")
        tx.click_item(self.desk, row)
        tx.until(lambda: status().get("r-ssh") == "approved", 30, "the row's click to approve the rule")

        def approved():
            got = tx.open_menu(self.desk, icon, "qmesh", "Firewall rules")
            tx.click_item(self.desk, tx.item(got, "Firewall rules"))
            rows = tx.until(lambda: [i for i in read(self.desk.env, "qmesh", "menus")
                                     if i["name"].startswith("22/tcp <- ")], 20, "the row again")
            if rows[0]["name"].endswith("[APPROVED]"):
                return rows[0]
            subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env)
            subprocess.run(["xdotool", "key", "Escape"], env=self.desk.env)
            return None
        self.assertTrue(tx.until(approved, 60, "the approved row")["checked"])
        log = open(os.path.join(self.root, "logs", "tray.log")).read()
        self.assertIn("[tray] click: firewall-toggle slot=0 rule=r-ssh status=pending -> approve", log)

    def test_tray_ends_on_sigterm_with_its_main_thread_alone(self):
        self.svc.start()
        tray = self.tray(QMESH_REPORT_THREADS_AT_EXIT="1")
        log = os.path.join(self.root, "logs", "tray.log")
        # Running for real: a poll pass made and the About box open, which
        # waits on a person, not on the end.
        icon = tx.find_icon(self.desk, ARTEFACTS, "tray-sigterm-icon.png")
        tx.until(lambda: os.path.exists(log) and "pollTrayActions tick" in open(log).read(), 30, "a poll pass")
        items = tx.open_menu(self.desk, icon, "qmesh", "About Quillmesh")
        tx.click_item(self.desk, tx.item(items, "About Quillmesh"))
        tx.until(lambda: box_parts(self.desk.env, "", "qmesh", lambda t: "Managed WireGuard VPN platform" in t), 30,
                 "the About box")
        shot(self.desk, "about-box.png")
        self.assertEqual([i["name"] for i in box_parts(self.desk.env, "", "qmesh", lambda t: "Managed WireGuard" in t)
                          if i["role"] == "icon"], ["Information"])
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(30), 0)
        out = open(os.path.join(self.root, "tray.out")).read()
        report = [l for l in out.splitlines() if l.startswith("threads at exit: ")]
        self.assertEqual(len(report), 1, out)
        # Every task of ours is joined. What may remain are the toolkit's own
        # threads, which it starts once and never ends: GLib's main-context
        # worker, its D-Bus worker and (from 2.76) its thread-pool spawner,
        # and Pango's font-configuration loader (from 1.50). Ours carry
        # names of their own, so none of them passes for one of these.
        also = report[0].partition("(also: ")[2].rstrip(")")
        others = [n for n in also.split(", ") if n]
        self.assertTrue(set(others) <= {"gmain", "gdbus", "pool-spawner", "[pango] fontcon"}, report[0])
        self.assertEqual(report[0], "threads at exit: %d%s" % (1 + len(others), " (also: %s)" % also if also else ""))


def main():
    global QMESH, SEED, PROGRAM, ARTEFACTS
    if len(sys.argv) >= 6 and sys.argv[1] == "--inner":
        QMESH, SEED, PROGRAM, ARTEFACTS = sys.argv[2:6]
        os.makedirs(ARTEFACTS, exist_ok=True)
        sys.argv = [sys.argv[0], "-v"] + sys.argv[6:]
        return nsmain.inner()
    for tool in ("Xvfb", "openbox", "trayer", "xdotool", "dbus-daemon", "import"):
        if not shutil.which(tool):
            return nsmain.skipped("needs " + tool)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        return nsmain.skipped("needs python3-pyatspi")
    return nsmain.outer("trayd", __file__)


if __name__ == "__main__":
    sys.exit(main())
