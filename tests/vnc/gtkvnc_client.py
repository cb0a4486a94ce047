# A gtk-vnc viewer for the tests: connects to 127.0.0.1:<port>, and on a
# request file "dump" writes "w h rowstride channels\n" and the pixbuf bytes.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GtkVnc", "2.0")
from gi.repository import GLib, Gtk, GtkVnc  # noqa: E402

port, out, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
win = Gtk.Window()
vnc = GtkVnc.Display()
vnc.set_pointer_local(True)
vnc.set_read_only(True)
win.add(vnc)
win.show_all()
vnc.open_host("127.0.0.1", port)


def poll():
    req = out + ".req"
    if os.path.exists(req):
        os.unlink(req)
        pb = vnc.get_pixbuf()
        if pb is not None:
            data = pb.get_pixels()
            with open(out + ".tmp", "wb") as f:
                f.write(b"%d %d %d %d\n" % (pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels()))
                f.write(data)
            os.rename(out + ".tmp", out)
    return True


GLib.timeout_add(100, poll)
GLib.timeout_add(seconds * 1000, Gtk.main_quit)
vnc.connect("vnc-disconnected", lambda *a: Gtk.main_quit())
Gtk.main()
