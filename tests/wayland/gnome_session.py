#!/usr/bin/python3
"""A headless GNOME on Wayland for tests, run as the user it belongs to:
a private session bus, PipeWire and WirePlumber, mutter (or gnome-shell)
headless on a virtual monitor, and a window of ours (picture_window.py).

  gnome_session.py RUNTIME_DIR WAYLAND_NAME WxH [--shell] [--no-window]

With --shell (which needs a login1 on DBUS_SYSTEM_BUS_ADDRESS) the shell
runs the extension remote-access@qmesh.test: org.qmesh.Test.RemoteAccess
on the session bus inhibits and allows remote access as the lock screen
and the unlock do.

RUNTIME_DIR must be an empty 0700 folder of the calling user. Prints one
line "ready bus=ADDRESS" once the compositor answers on the bus and the
window has drawn its first picture, then stays until SIGTERM or SIGINT and
ends every process it started (by pid), or until one of them dies (exit 1).
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def extension_form():
    """The form of the shell's extensions: ES modules from GNOME Shell 45 on."""
    out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True, check=True).stdout
    major = int(out.split()[-1].split(".")[0])  # "GNOME Shell 48.7"
    return "module" if major >= 45 else "legacy"


def main():
    run, name, size = sys.argv[1], sys.argv[2], sys.argv[3]
    shell = "--shell" in sys.argv
    window = "--no-window" not in sys.argv
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"):
        env.pop(k, None)
    env.update(XDG_RUNTIME_DIR=run, HOME=run, XDG_CONFIG_HOME=run + "/config", XDG_DATA_HOME=run + "/data",
               XDG_CACHE_HOME=run + "/cache", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GTK_A11Y="none")
    procs = []
    if shell:
        import shutil
        uuid = "remote-access@qmesh.test"
        shutil.copytree(os.path.join(HERE, uuid, extension_form()), os.path.join(run, "data/gnome-shell/extensions", uuid))
        os.makedirs(os.path.join(run, "config/glib-2.0/settings"))
        with open(os.path.join(run, "config/glib-2.0/settings/keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=['%s']\n" % uuid)
        env["GSETTINGS_BACKEND"] = "keyfile"

    def stop(*_):
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_us():
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: nothing outlives a killed fixture

    def start(args, **kw):
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, preexec_fn=die_with_us, **kw)
        procs.append(p)
        return p

    def log(n):
        return open(os.path.join(run, n + ".log"), "wb")

    bus = "unix:path=" + run + "/bus"
    # The bus is up once it has printed its address.
    r, w = os.pipe()
    start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus, "--print-address=%d" % w],
          pass_fds=(w,), stdout=log("dbus"), stderr=subprocess.STDOUT)
    os.close(w)
    with os.fdopen(r) as f:
        if not f.readline():
            print("dbus-daemon did not start", file=sys.stderr)
            stop()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus
    pw = start(["pipewire"], stdout=log("pipewire"), stderr=subprocess.STDOUT)
    # WirePlumber gives up at once (69) on a PipeWire not listening yet: on a
    # busy machine it is started only once PipeWire's socket is there.
    sock = os.path.join(run, "pipewire-0")
    deadline = time.monotonic() + 30
    while not os.path.exists(sock):
        if pw.poll() is not None or time.monotonic() > deadline:
            print("pipewire did not listen", file=sys.stderr)
            stop()
        time.sleep(0.02)
    start(["wireplumber"], stdout=log("wireplumber"), stderr=subprocess.STDOUT)
    prog = ["gnome-shell"] if shell else ["mutter"]
    start(prog + ["--headless", "--wayland", "--no-x11", "--wayland-display", name, "--virtual-monitor", size],
          stdout=log("compositor"), stderr=subprocess.STDOUT)
    # Names are owned once the compositor is up; PipeWire's socket exists
    # once it listens. gdbus wait returns on the name's appearance.
    names = ["org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"]
    if shell:
        names.append("org.qmesh.Test.RemoteAccess")
    for n in names:
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "30", n], env=env, check=True)
    if window:
        env["WAYLAND_DISPLAY"] = name
        env["GDK_BACKEND"] = "wayland"
        r, w = os.pipe()
        start(["/usr/bin/python3", os.path.join(HERE, "picture_window.py"), run, str(w)], pass_fds=(w,),
              stdout=log("window"), stderr=subprocess.STDOUT)
        os.close(w)
        with os.fdopen(r) as f:
            if not f.readline():
                print("the window did not draw", file=sys.stderr)
                stop()
    print("ready bus=" + bus, flush=True)
    while True:
        for p in procs:
            if p.poll() is not None:
                print("%s ended (%s)" % (p.args[0], p.returncode), file=sys.stderr, flush=True)
                procs.remove(p)
                stop()
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
