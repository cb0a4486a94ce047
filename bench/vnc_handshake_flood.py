#!/usr/bin/env python3
"""What a flood of stalled handshakes costs a good viewer.

qmesh-vnc on a private static Xvfb 1280x800x24; for each scenario, N
connections stall in their handshake (nothing sent, half a version, or
stopped after the security choice), then a good viewer (3.8, None,
SetEncodings [Raw], one full FramebufferUpdateRequest) is timed from its
connect to the end of its first update, beside the flood and again once the
flood has been closed. Run by hand, not in CI; under a minute.

  bench/vnc_handshake_flood.py [--build BUILD_DIR] [--stalled N] [--runs R]
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

W, H = 1280, 800


def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed")
        b += c
    return b


def timed_viewer(port, src):
    """Milliseconds to the first update, or None when the viewer was refused."""
    try:
        return good_viewer(port, src)
    except (OSError, EOFError):
        return None


def good_viewer(port, src):
    """Milliseconds from connect to the end of the first whole update."""
    t0 = time.monotonic()
    s = socket.socket()
    s.settimeout(15)
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    try:
        read_exact(s, 12)
        s.sendall(b"RFB 003.008\n")
        n = read_exact(s, 1)[0]
        read_exact(s, n)
        s.sendall(b"\x01")
        read_exact(s, 4)
        s.sendall(b"\x01")
        init = read_exact(s, 24)
        read_exact(s, struct.unpack(">I", init[20:24])[0])
        s.sendall(struct.pack(">BBHi", 2, 0, 1, 0))
        s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, W, H))
        while True:
            t = read_exact(s, 1)[0]
            if t == 0:
                break
            if t == 248:  # a fence: flags, length, payload
                hdr = read_exact(s, 8)
                read_exact(s, hdr[7])
            elif t == 150:
                pass
            else:
                raise RuntimeError(f"unexpected message {t}")
        count = struct.unpack(">xH", read_exact(s, 3))[0]
        for _ in range(count):
            x, y, w, h, enc = struct.unpack(">HHHHi", read_exact(s, 12))
            if enc == 0:
                read_exact(s, w * h * 4)
        return (time.monotonic() - t0) * 1000
    finally:
        s.close()


def summary(ms):
    got = [m for m in ms if m is not None]
    if not got:
        return f"- - {len(ms)}/{len(ms)}"
    return f"{statistics.median(got):.1f} {max(got):.1f} {len(ms) - len(got)}/{len(ms)}"


def stall(port, src, kind):
    s = socket.socket()
    s.settimeout(2)
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    try:
        if kind == 1:
            s.sendall(b"RFB 003")
        elif kind == 2:
            read_exact(s, 12)
            s.sendall(b"RFB 003.008\n")
            read_exact(s, 2)
            s.sendall(b"\x01")
    except (OSError, EOFError):
        pass  # closed to make room: that is the point
    return s


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.environ.get("QMESH_BUILD_DIR", os.path.join(here, "..", "build")))
    ap.add_argument("--stalled", type=int, default=200)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    prog = os.path.join(a.build, "bin", "qmesh-vnc")
    if not os.access(prog, os.X_OK):
        sys.exit(f"missing: {prog}")
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    log = open(os.devnull, "w")
    srv = subprocess.Popen([prog, "--listen", "127.0.0.1:0", "--view-only"], env=dict(os.environ, DISPLAY=display),
                           stdout=subprocess.PIPE, stderr=log)
    try:
        line = srv.stdout.readline().decode()
        if "listening on" not in line:
            sys.exit(f"qmesh-vnc did not start: {line!r}")
        port = int(line.strip().rsplit(":", 1)[1])
        good_viewer(port, "127.0.0.1")  # the first capture is not what is measured
        rows = []

        def measure(name, flood_src, viewer_src):
            beside, after = [], []
            for _ in range(a.runs):
                flood = [stall(port, flood_src, i % 3) for i in range(a.stalled)] if flood_src else []
                beside.append(timed_viewer(port, viewer_src))
                for s in flood:
                    s.close()
                after.append(timed_viewer(port, viewer_src))
            rows.append((name, summary(beside), summary(after)))

        measure("no flood", None, "127.0.0.1")
        measure(f"{a.stalled} stalled from another address", "127.0.0.2", "127.0.0.1")
        measure(f"{a.stalled} stalled from the same address", "127.0.0.2", "127.0.0.2")
        print(f"first whole {W}x{H} Raw update, ms from connect ({a.runs} runs each)")
        print(f"{'scenario':42} {'beside: median max refused':>28} {'after: median max refused':>28}")
        for name, beside, after in rows:
            print(f"{name:42} {beside:>28} {after:>28}")
    finally:
        srv.terminate()
        srv.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
