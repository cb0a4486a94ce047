#!/usr/bin/env bash
# Soak of the WireGuard data plane: qmesh-wg <-> qmesh-wg between two network
# namespaces at full rate (one iperf3 TCP stream for the whole run) with a
# rekey every 30 s (shortened timers), a byte-exact TCP transfer checked by
# SHA-256 every minute, and both devices' RSS sampled every 10 s. Ends with
# the RSS figures, whether RSS stayed flat after the first minute (within
# 1 MB), whether the stream survived, and the transfer checks. Needs root;
# sends nothing outside its namespaces.
#
#   bench/wg_soak.sh [-d SECONDS] [-r REKEY_MS] [-b BUILD_DIR]
#
# Extra environment for both devices goes in QMESH_WG_BENCH_ENV="K=V ...".
set -euo pipefail

secs=600
rekey_ms=30000
build="${QMESH_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
while getopts "d:r:b:" opt; do
  case $opt in
    d) secs=$OPTARG ;;
    r) rekey_ms=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-d SECONDS] [-r REKEY_MS] [-b BUILD_DIR]" >&2; exit 2 ;;
  esac
done
ours="$build/bin/qmesh-wg"
# shellcheck source=bench/wg_netns.sh
. "$(dirname "$0")/wg_netns.sh"
wg_netns_up qms 202 "$ours" wg iperf3 ip python3
# Both sides rekey on the short timer; sessions are refused well after it.
timings="rekey_after_time_ms=$rekey_ms,reject_after_time_ms=$((rekey_ms * 6))"

start_device() {
  local ns=$1 ifname=$2
  # shellcheck disable=SC2086
  ip netns exec "$ns" env QMESH_WG_TEST_TIMINGS="$timings" ${QMESH_WG_BENCH_ENV:-} "$ours" -f "$ifname" \
    >"$work/$ifname.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  started=$pid
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.05; done
}

ifa="${tag}wa" ifb="${tag}wb"
start_device "$nsa" "$ifa"
pida=$started
start_device "$nsb" "$ifb"
pidb=$started
ip netns exec "$nsa" wg set "$ifa" private-key "$work/ka" listen-port 51820 \
  peer "$pb" endpoint 198.18.202.2:51820 allowed-ips 198.19.202.2/32
ip netns exec "$nsb" wg set "$ifb" private-key "$work/kb" listen-port 51820 \
  peer "$pa" endpoint 198.18.202.1:51820 allowed-ips 198.19.202.1/32
ip -n "$nsa" addr add 198.19.202.1/24 dev "$ifa"
ip -n "$nsb" addr add 198.19.202.2/24 dev "$ifb"
ip -n "$nsa" link set "$ifa" mtu 1420 up
ip -n "$nsb" link set "$ifb" mtu 1420 up
ip netns exec "$nsa" ping -c 2 -W 2 198.19.202.2 >/dev/null

# The checked transfer: 32 MB of random bytes from a to b, SHA-256 on both ends.
cat >"$work/xfer.py" <<'PY'
import hashlib, os, socket, sys
role, addr = sys.argv[1], sys.argv[2]
if role == "serve":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 5301)); s.listen(1); s.settimeout(60)
    open(sys.argv[3], "w").write("ready\n")
    c, _ = s.accept(); c.settimeout(60); h = hashlib.sha256(); n = 0
    while True:
        b = c.recv(1 << 16)
        if not b: break
        h.update(b); n += len(b)
    print(n, h.hexdigest())
else:
    data = os.urandom(32 << 20)
    s = socket.create_connection((addr, 5301), timeout=60); s.sendall(data); s.close()
    print(len(data), hashlib.sha256(data).hexdigest())
PY
transfer() {
  rm -f "$work/ready"
  ip netns exec "$nsb" python3 "$work/xfer.py" serve 198.19.202.2 "$work/ready" >"$work/got" 2>&1 &
  local server=$!
  for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.05; done
  ip netns exec "$nsa" python3 "$work/xfer.py" send 198.19.202.2 >"$work/sent" 2>&1 || true
  wait "$server" || true
  if [ -s "$work/sent" ] && cmp -s "$work/sent" "$work/got"; then echo ok; else echo FAILED; fi
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
handshake() { ip netns exec "$nsa" wg show "$ifa" latest-handshakes | awk '{print $2}'; }

ip netns exec "$nsb" iperf3 -s -1 -B 198.19.202.2 >/dev/null 2>&1 &
iperf_server=$!
pids+=("$iperf_server")
sleep 0.3
ip netns exec "$nsa" iperf3 -c 198.19.202.2 -t "$secs" -J >"$work/iperf.json" 2>/dev/null &
iperf_client=$!

samples="$work/samples"
: >"$samples"
checks=() handshakes=()
t0=$(date +%s)
next_check=$((t0 + 60))
while kill -0 "$iperf_client" 2>/dev/null; do
  now=$(date +%s)
  echo "$((now - t0)) $(rss_kb "$pida") $(rss_kb "$pidb")" >>"$samples"
  hs=$(handshake)
  if [ "${#handshakes[@]}" -eq 0 ] || [ "${handshakes[-1]}" != "$hs" ]; then handshakes+=("$hs"); fi
  if [ "$now" -ge "$next_check" ]; then
    checks+=("$(transfer)")
    next_check=$((next_check + 60))
  fi
  sleep 10
done
stream_ok=yes
wait "$iperf_client" || stream_ok=no
checks+=("$(transfer)")

python3 - "$samples" "$work/iperf.json" "$stream_ok" "${#handshakes[@]}" "${checks[@]}" <<'PY'
import json, sys
samples = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
stream_ok, handshakes, checks = sys.argv[3], int(sys.argv[4]), sys.argv[5:]
try:
    end = json.load(open(sys.argv[2]))["end"]
    gbps = end["sum_received"]["bits_per_second"] / 1e9
    gbytes = end["sum_received"]["bytes"] / 1e9
    retrans = end["sum_sent"].get("retransmits", 0)
except Exception:
    gbps = gbytes = retrans = float("nan")
    stream_ok = "no"
print("t s   RSS MB a  RSS MB b")
for t, a, b in samples:
    if t % 60 < 10:
        print(f"{t:4d} {a / 1024:9.1f} {b / 1024:9.1f}")
late = [s for s in samples if s[0] >= 60]
flat = True
for col, name in ((1, "a"), (2, "b")):
    vals = [s[col] for s in late] or [0]
    spread = (max(vals) - min(vals)) / 1024
    flat &= spread <= 1.0
    print(f"device {name}: RSS after the first minute {min(vals) / 1024:.1f}-{max(vals) / 1024:.1f} MB (spread {spread:.2f} MB)")
print(f"stream: {gbps:.2f} Gbit/s average, {gbytes:.1f} GB, {retrans} retransmits, ended cleanly: {stream_ok}")
print(f"handshakes seen: {handshakes}; transfers checked: {len(checks)}, failed: {sum(c != 'ok' for c in checks)}")
ok = flat and stream_ok == "yes" and all(c == "ok" for c in checks) and checks
print("soak", "PASSED" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
