"""The frame of a Python process test that runs inside a private network
namespace: the outer run makes the namespace and re-runs the script inside
it; skips become CTest's skip code, or failures under QMESH_TEST_STRICT=1."""

import os
import shutil
import subprocess
import sys
import unittest

# CTest reads this exit code as "skipped" (SKIP_RETURN_CODE).
SKIPPED = 77


def strict():
    return os.environ.get("QMESH_TEST_STRICT") == "1"


def skipped(why):
    if strict():
        print("FAIL: missing facility under QMESH_TEST_STRICT: " + why)
        return 1
    print("SKIP: " + why)
    return SKIPPED


X_SOCKETS = "/tmp/.X11-unix"
# Where a server run as root compiles its keymap, as server-<display>.xkm.
X_KEYMAPS = "/var/lib/xkb"


def private_x_sockets():
    """Gives the X servers started in here a socket folder and a keymap
    folder of their own.

    Xvfb -displayfd takes the first number whose abstract socket is free, and
    abstract sockets belong to a network namespace: in a private one it takes
    a number a server outside already holds and replaces that server's file
    socket, the only way processes of other namespaces reach it. Servers of
    one number in several namespaces also compile their keymaps to the same
    file, and one that finds it taken away ends. `ip netns exec` gave this
    process a mount namespace of its own, so a folder mounted here stays
    here."""
    if os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/%d/ns/mnt" % os.getppid()):
        raise RuntimeError("not in a mount namespace of its own: the machine's X folders stay untouched")
    for folder, mode in ((X_SOCKETS, "1777"), (X_KEYMAPS, "755")):
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, int(mode, 8))
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", folder], check=True)


def inner():
    private_x_sockets()
    prog = unittest.main(module="__main__", warnings="ignore", exit=False)
    result = prog.result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        return skipped("; ".join(sorted({why for _, why in result.skipped})))
    return 0


def outer(prefix, script):
    ns = "%s-%d" % (prefix, os.getpid())
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return skipped("needs root and iproute2 for a private network namespace")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, script, "--inner"] + sys.argv[1:]).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])
