#!/usr/bin/python3
"""A full-screen Wayland window for the tests: draws a known picture (see
Picture in wayland_fixture.h; the same formula) and logs the input it gets.

  picture_window.py RUNTIME_DIR READY_FD

Writes "drawn" to READY_FD after its first picture. SIGUSR1 draws the next
picture (seed + 1). Input goes to RUNTIME_DIR/input.log, one line each:
"key NAME" for a key press other than a modifier (the keyval's name), "button N X Y" for a press.
RUNTIME_DIR/focus.log gets "focus" each time the window takes the keyboard
(a headless session has a keyboard only once a virtual one is made).
With PICTURE_ANIMATE=1 in the environment it draws a moving picture
instead, 30 new ones a second (as the X benchmark's activity), with the frame
number in its top-left corner as the benchmark's viewer reads it (16 blocks
of 16 x 16, most significant first, white = 1).
"""
import os
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TILE = 40
run, ready_fd = sys.argv[1], int(sys.argv[2])
seed = [0]
log = open(os.path.join(run, "input.log"), "a", buffering=1)
with open(os.path.join(run, "window.pid"), "w") as f:
    f.write(str(os.getpid()))


def tile_color(tx, ty, s):
    return ((tx * 37 + s * 71) & 255, (ty * 53 + s * 29) & 255, (((tx ^ ty) * 19) + s * 13) & 255)


def draw(widget, cr):
    w, h = widget.get_allocated_width(), widget.get_allocated_height()
    s = seed[0]
    for ty in range((h + TILE - 1) // TILE):
        for tx in range((w + TILE - 1) // TILE):
            r, g, b = tile_color(tx, ty, s)
            cr.set_source_rgb(r / 255, g / 255, b / 255)
            cr.rectangle(tx * TILE, ty * TILE, TILE, TILE)
            cr.fill()
            # A one-pixel line in each tile, so that no scaling or shift passes.
            cr.set_source_rgb((255 - r) / 255, (255 - g) / 255, (255 - b) / 255)
            cr.rectangle(tx * TILE + (ty * 7 + s) % TILE, ty * TILE, 1, TILE)
            cr.fill()
    if ready_fd >= 0:
        GLib.idle_add(announce)
    return True


def announce():
    global ready_fd
    if ready_fd >= 0:
        os.write(ready_fd, b"drawn\n")
        os.close(ready_fd)
        ready_fd = -1
    return False


MODIFIERS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R",
             "Super_L", "Super_R", "ISO_Level3_Shift", "ISO_Level5_Shift", "Caps_Lock", "Num_Lock"}


def on_key(_w, ev):
    # Modifiers pressed for a key's level are not what was typed (GDK on
    # Wayland leaves is_modifier unset).
    name = Gdk.keyval_name(ev.keyval)
    if name not in MODIFIERS:
        log.write("key %s\n" % name)
    return True


def on_focus(_w, _ev):
    with open(os.path.join(run, "focus.log"), "a") as f:
        f.write("focus\n")
    return False


def on_button(_w, ev):
    log.write("button %d %d %d\n" % (ev.button, int(ev.x), int(ev.y)))
    return True


def next_picture():
    seed[0] += 1
    area.queue_draw()
    return True  # stays: SIGUSR1 would end the window otherwise


frame = [0]


def draw_moving(widget, cr):
    w, h = widget.get_allocated_width(), widget.get_allocated_height()
    n = frame[0]
    cr.set_source_rgb((n * 3 % 256) / 255, (n * 5 % 256) / 255, (n * 7 % 256) / 255)
    cr.paint()
    cr.set_source_rgb(1 - (n * 3 % 256) / 255, 0.5, 0.25)
    cr.rectangle((n * 8) % max(w - 200, 1), (n * 5) % max(h - 200, 1), 200, 200)
    cr.fill()
    for b in range(16):
        on = (n >> (15 - b)) & 1
        cr.set_source_rgb(on, on, on)
        cr.rectangle(b * 16, 0, 16, 16)
        cr.fill()
    if ready_fd >= 0:
        GLib.idle_add(announce)
    return True


def tick(widget):
    frame[0] = (frame[0] + 1) & 0xFFFF
    widget.queue_draw()
    return True


win = Gtk.Window()
win.set_decorated(False)
area = Gtk.DrawingArea()
if os.environ.get("PICTURE_ANIMATE") == "1":
    area.connect("draw", draw_moving)
    GLib.timeout_add(33, tick, area)
else:
    area.connect("draw", draw)
win.add(area)
win.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.BUTTON_PRESS_MASK)
win.connect("key-press-event", on_key)
win.connect("button-press-event", on_button)
win.connect("focus-in-event", on_focus)
win.connect("destroy", Gtk.main_quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, next_picture)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
win.fullscreen()
win.show_all()
Gtk.main()
