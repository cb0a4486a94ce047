#!/usr/bin/env bash
# Updates per second that a viewer receives from qmesh-vnc while a client
# keeps the whole 1920x1080 screen changing, on private Xvfb displays.
# Usage: bench/vnc/viewer_fps.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
secs=${2:-10}
tmp=$(mktemp -d)
cleanup() { for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
exec 3>"$tmp/d"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids="$!"
for _ in $(seq 100); do [ -s "$tmp/d" ] && break; sleep 0.1; done
disp=":$(head -1 "$tmp/d")"
DISPLAY=$disp "$build/bin/qmesh-vnc" --listen 127.0.0.1:0 >"$tmp/out" 2>"$tmp/err" &
pids="$pids $!"
for _ in $(seq 100); do grep -q listening "$tmp/out" && break; sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$tmp/out")
# A moving pattern: xdotool-free, through a shell loop of xsetroot solid colours.
( while true; do for c in red green blue white black; do DISPLAY=$disp xsetroot -solid $c; done; done ) &
painter=$!
pids="$pids $painter"
/usr/bin/python3 - "$port" "$secs" <<'PY'
import socket, struct, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
buf = bytearray(16 << 20)
def rd(n):
    mv = memoryview(buf)[:n]
    got = 0
    while got < n:
        k = s.recv_into(mv[got:], n - got)
        if not k: raise SystemExit("closed")
        got += k
    return bytes(mv[:min(n, 64)]) if n <= 64 else None
rd(12); s.sendall(b"RFB 003.008\n"); rd(2); s.sendall(b"\x01"); rd(4); s.sendall(b"\x01")
h = rd(24); rd(struct.unpack(">I", h[20:24])[0])
w, hh = struct.unpack(">HH", h[:4])
s.sendall(struct.pack(">BBHi", 2, 0, 1, 0))
end = time.time() + secs; n = 0; total = 0
while time.time() < end:
    s.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, w, hh))
    t = rd(1)[0]; assert t == 0
    _, cnt = struct.unpack(">BH", rd(3))
    for _ in range(cnt):
        x, y, rw, rh, enc = struct.unpack(">HHHHi", rd(12))
        rd(rw * rh * 4); total += rw * rh * 4
    n += 1
print(f"updates/s {n/secs:.1f}  MB/s {total/secs/1e6:.1f}")
PY
kill "$painter" 2>/dev/null || true
