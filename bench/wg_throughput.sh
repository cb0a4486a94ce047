#!/usr/bin/env bash
# Throughput of the WireGuard data plane between two network namespaces:
# plain veth, wireguard-go <-> wireguard-go, qmesh-wg <-> wireguard-go and
# qmesh-wg <-> qmesh-wg, each with iperf3 (1 and 4 streams, both directions).
# Prints Gbit/s, CPU seconds per GB of each device process, their peak memory,
# and the ratio to wireguard-go <-> wireguard-go. Needs root.
#
#   bench/wg_throughput.sh [-t SECONDS] [-b BUILD_DIR] [-c CONFIGS]
#
# -c runs only the listed configurations (comma-separated, of plain-veth,
# go-go, ours-go, ours-ours); ratios need go-go among them.
#
# Extra environment for our devices (for example QMESH_WG_NO_GSO=1) is passed
# through QMESH_WG_BENCH_ENV="K=V K2=V2".
set -euo pipefail

secs=10
configs=plain-veth,go-go,ours-go,ours-ours
build="${QMESH_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
while getopts "t:b:c:" opt; do
  case $opt in
    t) secs=$OPTARG ;;
    b) build=$OPTARG ;;
    c) configs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-b BUILD_DIR] [-c CONFIGS]" >&2; exit 2 ;;
  esac
done
ours="$build/bin/qmesh-wg"
# shellcheck source=bench/wg_netns.sh
. "$(dirname "$0")/wg_netns.sh"
wg_netns_up qmb 200 "$ours" wireguard-go wg iperf3 ip python3

# start_device NS IFNAME IMPL; its pid in $started (and in pids, for the clean-up)
start_device() {
  local ns=$1 ifname=$2 impl=$3
  if [ "$impl" = go ]; then
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$ifname" \
      >"$work/$ifname.log" 2>&1 &
  else
    # shellcheck disable=SC2086
    ip netns exec "$ns" env ${QMESH_WG_BENCH_ENV:-} "$ours" -f "$ifname" >"$work/$ifname.log" 2>&1 &
  fi
  local pid=$!
  pids+=("$pid")
  started=$pid
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.05; done
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

results="$work/results.txt"
: >"$results"

# run_iperf CONFIG TARGET PID_A PID_B
run_iperf() {
  local config=$1 target=$2 pida=$3 pidb=$4
  local server
  for mode in "1:" "4:" "1:-R" "4:-R"; do
    local streams=${mode%%:*} rev=${mode#*:}
    local ca=0 cb=0
    [ -n "$pida" ] && ca=$(cpu_ticks "$pida") && cb=$(cpu_ticks "$pidb")
    ip netns exec "$nsb" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    server=$!
    sleep 0.2
    ip netns exec "$nsa" iperf3 -c "$target" -t "$secs" -P "$streams" $rev -J >"$work/iperf.json" 2>/dev/null || true
    # A server that never saw the client (a slow start on a loaded machine)
    # would wait for ever; the client has its figures by now.
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    local da=0 db=0 ma=0 mb=0
    if [ -n "$pida" ]; then
      da=$(( $(cpu_ticks "$pida") - ca ))
      db=$(( $(cpu_ticks "$pidb") - cb ))
      ma=$(peak_kb "$pida")
      mb=$(peak_kb "$pidb")
    fi
    python3 - "$work/iperf.json" "$config" "$streams" "${rev:-fwd}" "$da" "$db" "$ma" "$mb" >>"$results" <<'PY'
import json, os, sys
path, config, streams, direction, da, db, ma, mb = sys.argv[1:]
try:
    end = json.load(open(path))["end"]["sum_received"]
    bps, nbytes = end["bits_per_second"], end["bytes"]
except Exception:
    bps, nbytes = 0.0, 0
hz = os.sysconf("SC_CLK_TCK")
gb = nbytes / 1e9 if nbytes else float("nan")
print(config, streams, "rev" if direction == "-R" else "fwd", bps / 1e9,
      int(da) / hz / gb if nbytes else 0, int(db) / hz / gb if nbytes else 0, int(ma) / 1024, int(mb) / 1024)
PY
  done
}

# tunnel IMPL_A IMPL_B CONFIG
tunnel() {
  local ia=$1 ib=$2 config=$3
  local ifa="${tag}wa" ifb="${tag}wb"
  local pida pidb
  start_device "$nsa" "$ifa" "$ia"
  pida=$started
  start_device "$nsb" "$ifb" "$ib"
  pidb=$started
  ip netns exec "$nsa" wg set "$ifa" private-key "$work/ka" listen-port 51820 \
    peer "$pb" endpoint 198.18.200.2:51820 allowed-ips 198.19.200.2/32
  ip netns exec "$nsb" wg set "$ifb" private-key "$work/kb" listen-port 51820 \
    peer "$pa" endpoint 198.18.200.1:51820 allowed-ips 198.19.200.1/32
  ip -n "$nsa" addr add 198.19.200.1/24 dev "$ifa"
  ip -n "$nsb" addr add 198.19.200.2/24 dev "$ifb"
  ip -n "$nsa" link set "$ifa" mtu 1420 up
  ip -n "$nsb" link set "$ifb" mtu 1420 up
  ip netns exec "$nsa" ping -c 2 -W 2 198.19.200.2 >/dev/null
  run_iperf "$config" 198.19.200.2 "$pida" "$pidb"
  kill "$pida" "$pidb"
  wait "$pida" "$pidb" 2>/dev/null || true
  pids=()
}

wanted() { [[ ",$configs," == *",$1,"* ]]; }
if wanted plain-veth; then run_iperf plain-veth 198.18.200.2 "" ""; fi
if wanted go-go; then tunnel go go go-go; fi
if wanted ours-go; then tunnel ours go ours-go; fi
if wanted ours-ours; then tunnel ours ours ours-ours; fi

python3 - "$results" "$secs" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
base = {(r[1], r[2]): float(r[3]) for r in rows if r[0] == "go-go"}
print(f"iperf3, {sys.argv[2]} s per run; CPU s/GB and peak MB of the device in namespace a / b")
print(f"{'config':<11} {'streams':>7} {'dir':>4} {'Gbit/s':>8} {'vs go-go':>8} {'CPU s/GB a':>10} {'CPU s/GB b':>10} {'peak MB a':>9} {'peak MB b':>9}")
for r in rows:
    cfg, st, d = r[0], r[1], r[2]
    g, ca, cb, ma, mb = map(float, r[3:])
    ratio = g / base[(st, d)] if base.get((st, d)) else float("nan")
    cpu = lambda v: f"{v:10.2f}" if cfg != "plain-veth" else f"{'-':>10}"
    mem = lambda v: f"{v:9.1f}" if cfg != "plain-veth" else f"{'-':>9}"
    print(f"{cfg:<11} {st:>7} {d:>4} {g:8.2f} {ratio:8.2f} {cpu(ca)} {cpu(cb)} {mem(ma)} {mem(mb)}")
PY
