#!/usr/bin/env bash
# The GNOME-on-Wayland capture against its ceiling and against our own X
# path: a headless GNOME (mutter, PipeWire, WirePlumber on a private session
# bus, run as nobody) at 1280x800 with a window of ours drawing a moving
# picture 30 times a second, and an Xvfb of the same size with the X
# benchmark's motion activity (also 30 a second). Each round measures, in
# turn: qmesh-vnc on the GNOME session, the bare screen-cast consumer
# (screencast_ceiling: the frames the compositor gives, nothing encoded),
# and qmesh-vnc on Xvfb; the table gives the median of the rounds, so that a
# busy machine moves all three alike. Run by hand as root, not in CI.
#   bench/wayland_bench.sh [-b BUILD_DIR] [-r ROUNDS] [-t SECONDS]
set -euo pipefail

build="${QMESH_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
rounds=5 secs=15
while getopts "b:r:t:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    r) rounds=$OPTARG ;;
    t) secs=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-r ROUNDS] [-t SECONDS]" >&2; exit 2 ;;
  esac
done
ours="$build/bin/qmesh-vnc" act="$build/bin/vnc_activity" meas="$build/bin/vnc_measure"
ceil="$build/bin/screencast_ceiling" gnome="$build/bin/gnome_session.py"
[ -r "$gnome" ] || { echo "missing: $gnome" >&2; exit 1; }
for tool in "$ours" "$act" "$meas" "$ceil" Xvfb xdpyinfo setpriv mutter pipewire wireplumber ss awk; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (the session runs as nobody)" >&2; exit 1; }

. "$(dirname "$0")/lib.sh"
bench_work qmwlbench
chmod 755 "$work"
tck=$(getconf CLK_TCK)

# The GNOME session.
run="$work/run"
mkdir -m 700 "$run"
chown nobody:nogroup "$run"
PICTURE_ANIMATE=1 setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
  /usr/bin/python3 "$gnome" "$run" "qmwlbench-$$" 1280x800 >"$work/gnome.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '^ready' "$work/gnome.out" && break; sleep 0.1; done
grep -q '^ready' "$work/gnome.out" || { cat "$work/gnome.out" >&2; exit 1; }
bus=$(sed -n 's/^ready bus=//p' "$work/gnome.out")

bench_xvfb 1280x800x24
DISPLAY=$xdisp "$act" motion 1216 100000 &
pids+=($!)

port=16931
declare -A V  # V[row,metric] = the rounds' figures, space-separated

serve_and_measure() {  # row, then env assignments for qmesh-vnc
  local row=$1
  shift
  port=$((port + 1))
  env "$@" "$ours" --listen "127.0.0.1:$port" >"$work/$row.log" 2>&1 &
  local spid=$!
  pids+=("$spid")
  for _ in $(seq 300); do ss -ltnH "sport = :$port" | grep -q . && break; sleep 0.05; done
  local t0 out d s t1
  t0=$(awk '{print $14 + $15}' "/proc/$spid/stat")
  out=$("$meas" "$port" tight 6 "$secs")
  t1=$(awk '{print $14 + $15}' "/proc/$spid/stat")
  kill "$spid"
  wait "$spid" 2>/dev/null || true
  d=$(echo "$out" | field distinct) s=$(echo "$out" | field secs)
  V[$row,fps]+="$(awk -v d="$d" -v s="$s" 'BEGIN {printf "%.1f", d / s}') "
  V[$row,ttff]+="$(echo "$out" | field ttff_ms) "
  V[$row,cpu]+="$(awk -v a="$t0" -v b="$t1" -v d="$d" -v t="$tck" 'BEGIN {printf "%.4f", d ? (b - a) / t / d : 0}') "
}

for r in $(seq "$rounds"); do
  echo "round $r of $rounds ..." >&2
  serve_and_measure wayland -u DISPLAY DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$run"
  out=$(env -u DISPLAY DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$run" "$ceil" "$secs")
  d=$(echo "$out" | field distinct) s=$(echo "$out" | field secs)
  V[ceiling,fps]+="$(awk -v d="$d" -v s="$s" 'BEGIN {printf "%.1f", d / s}') "
  V[ceiling,ttff]+="$(echo "$out" | field ttff_ms) "
  V[ceiling,cpu]+="$(echo "$out" | field cpu_per_frame) "
  serve_and_measure x11 -u QUILLMESH_VNC_NO_DXGI -u QUILLMESH_VNC_NO_GDI_NATIVE DISPLAY="$xdisp"
done

printf '%-34s %10s %10s %14s   %s\n' row fps ttff-ms cpu-s/frame "rounds (fps)"
for row in wayland ceiling x11; do
  case $row in
    wayland) name="qmesh-vnc, GNOME Wayland" ;;
    ceiling) name="bare screen-cast consumer" ;;
    x11) name="qmesh-vnc, Xvfb (X path)" ;;
  esac
  printf '%-34s %10s %10s %14s   %s\n' "$name" "$(echo "${V[$row,fps]}" | median)" \
    "$(echo "${V[$row,ttff]}" | median)" "$(echo "${V[$row,cpu]}" | median)" "${V[$row,fps]}"
done
echo "1280x800, Tight quality 6 viewer, $secs s a round, $rounds rounds, cores: $(nproc)." \
  "ttff: viewer connect to first whole frame (qmesh-vnc); session request to first frame (ceiling)."
