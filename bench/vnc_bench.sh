#!/usr/bin/env bash
# qmesh-vnc against two scraping VNC servers (X0tigervnc, x11vnc) on one
# private Xvfb 1920x1080x24, with one seeded activity program of our own and
# a measuring libvncclient viewer listing exactly one real encoding per run
# (Tight quality 6, Tight lossless, ZRLE). Run by hand, not in CI; about
# 9 minutes a round. The servers are measured round by round in turn (ours,
# then each anchor, again and again) and each figure is the median of the
# rounds, so that a busy machine moves every server alike. Prints one table
# with our ratio to the best anchor per metric (bytes per update and, since
# servers cut frames differently, per frame).
#
#   bench/vnc_bench.sh [-b BUILD_DIR] [-t FPS_SECONDS] [-r ROUNDS]
set -euo pipefail

build="${QMESH_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
fpsSecs=20 rounds=3
while getopts "b:t:r:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) fpsSecs=$OPTARG ;;
    r) rounds=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-t FPS_SECONDS] [-r ROUNDS]" >&2; exit 2 ;;
  esac
done
ours="$build/bin/qmesh-vnc" act="$build/bin/vnc_activity" meas="$build/bin/vnc_measure"
for tool in "$ours" "$act" "$meas" Xvfb xdpyinfo X0tigervnc x11vnc ss awk; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/lib.sh"
bench_work qmvncbench

tck=$(getconf CLK_TCK)
bench_xvfb 1920x1080x24
export DISPLAY=$xdisp

port=15931
server_pid=
start_server() {  # name
  port=$((port + 1))
  case $1 in
    qmesh) env -u QUILLMESH_VNC_NO_DXGI -u QUILLMESH_VNC_NO_GDI_NATIVE -u QUILLMESH_VNC_TRACE "$ours" --listen "127.0.0.1:$port" >"$work/$1.log" 2>&1 & ;;
    tigervnc) X0tigervnc -display "$DISPLAY" -rfbport "$port" -SecurityTypes None -interface 127.0.0.1 \
                -MaxProcessorUsage 100 >"$work/$1.log" 2>&1 & ;;
    x11vnc) x11vnc -display "$DISPLAY" -rfbport "$port" -nopw -shared -forever -localhost -noscrollcopyrect \
              -nowireframe >"$work/$1.log" 2>&1 & ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 200); do
    ss -ltnH "sport = :$port" | grep -q . && return 0
    sleep 0.05
  done
  echo "$1 did not start listening" >&2
  cat "$work/$1.log" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  # x11vnc has been seen to hang on SIGTERM (stuck with it blocked).
  # (a zombie only waits for our wait)
  for _ in $(seq 100); do
    case $(awk '{print $3}' "/proc/$server_pid/stat" 2>/dev/null) in
      R | S | D) sleep 0.1 ;;
      *) break ;;
    esac
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$server_pid/smaps_rollup"; }
activity() {  # mode seconds; sets act_pid
  "$act" "$1" 1216 "$2" &
  act_pid=$!
  pids+=("$act_pid")
  sleep 0.5
}
stop_activity() { kill "$act_pid" 2>/dev/null || true; wait "$act_pid" 2>/dev/null || true; }
measure() { "$meas" "$port" "$1" "$2" "$3"; }  # enc quality seconds

declare -A R  # R[server,metric]
capture=
encs=("tight 6" "tight -" "zrle -")
encname() { case "$1" in "tight 6") echo "tight-q6" ;; "tight -") echo "tight-lossless" ;; *) echo "zrle" ;; esac; }

run_server() {
  local s=$1
  start_server "$s"
  # Full-screen motion: fps with one viewer per encoding, CPU per frame with
  # Tight quality 6, then four viewers at once.
  activity motion $((fpsSecs * 4 + 20))
  for e in "${encs[@]}"; do
    set -- $e
    local t0 out
    t0=$(ticks)
    out=$(measure "$1" "$2" "$fpsSecs")
    local d secs
    d=$(echo "$out" | field distinct) secs=$(echo "$out" | field secs)
    R[$s,fps1-$(encname "$e")]=$(awk -v d="$d" -v s="$secs" 'BEGIN {printf "%.1f", d / s}')
    if [ "$e" = "tight 6" ]; then
      R[$s,cpu-per-frame]=$(awk -v a="$t0" -v b="$(ticks)" -v d="$d" -v t="$tck" 'BEGIN {printf "%.4f", d ? (b - a) / t / d : 0}')
    fi
  done
  local f4=()
  for i in 1 2 3 4; do measure tight 6 "$fpsSecs" >"$work/v$i" & f4+=($!); done
  for p in "${f4[@]}"; do wait "$p"; done
  R[$s,fps4-tight-q6]=$(cat "$work"/v[1-4] | awk '{for (i = 1; i < NF; i++) {if ($i == "distinct") d += $(i + 1); if ($i == "secs") s += $(i + 1)}} END {printf "%.1f", d / s}')
  stop_activity
  # Bytes per update: text scrolling and noise, each encoding.
  for w in text noise; do
    activity "$w" 40
    for e in "${encs[@]}"; do
      set -- $e
      local out u b d
      out=$(measure "$1" "$2" 5)
      u=$(echo "$out" | field updates) b=$(echo "$out" | field bytes) d=$(echo "$out" | field distinct)
      R[$s,bytes-$w-$(encname "$e")]=$(awk -v u="$u" -v b="$b" 'BEGIN {printf "%d", u ? b / u : 0}')
      # Per distinct frame too: servers cut one frame into more or fewer updates.
      R[$s,perframe-$w-$(encname "$e")]=$(awk -v d="$d" -v b="$b" 'BEGIN {printf "%d", d ? b / d : 0}')
    done
    stop_activity
  done
  # Static: bytes after the first frame; idle CPU over 30 s with one viewer
  # (whose update request stays pending); time to first frame; memory.
  activity static 100000
  for e in "${encs[@]}"; do
    set -- $e
    R[$s,static-bytes-$(encname "$e")]=$(measure "$1" "$2" 3 | field bytes)
  done
  local t0 ttffs=()
  t0=$(ticks)
  measure tight 6 30 >/dev/null
  R[$s,idle-cpu-pct]=$(awk -v a="$t0" -v b="$(ticks)" -v t="$tck" 'BEGIN {printf "%.2f", (b - a) / t / 30 * 100}')
  for _ in $(seq 10); do ttffs+=("$(measure tight 6 0 | field ttff_ms)"); done
  R[$s,ttff-ms]=$(printf '%s\n' "${ttffs[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.1f", (a[5] + a[6]) / 2}')
  local holds=() hp=() pss=()
  for i in 1 2 3 4; do
    touch "$work/hold$i"
    "$meas" "$port" tight 6 1 "$work/hold$i" >"$work/m$i" &
    hp+=($!)
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/m$i" ] && break; sleep 0.1; done
    sleep 0.5
    pss+=("$(pss_kb)")
  done
  R[$s,pss1-kb]=${pss[0]}
  R[$s,pss4-kb]=${pss[3]}
  R[$s,pss-slope-kb]=$(( (pss[3] - pss[0]) / 3 ))
  rm -f "$work"/hold*
  for p in "${hp[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_activity
  stop_server
  # Which capture back-end served (the polling one costs far more idle CPU).
  [ "$s" = qmesh ] && capture=$(grep -o '\[capture\] using [^(]*' "$work/qmesh.log" | head -1 | sed 's/\[capture\] using //; s/ *$//')
  return 0
}

# metric, better (hi/lo), target text
metrics=(
  "fps1-tight-q6 hi >=1.5x(or>=28)"
  "fps1-tight-lossless hi -"
  "fps1-zrle hi -"
  "fps4-tight-q6 hi >=1.5x,>=0.8*own1"
  "cpu-per-frame lo <=0.7x"
  "bytes-text-tight-q6 lo -"
  "bytes-text-tight-lossless lo <=0.9x"
  "bytes-text-zrle lo <=0.9x"
  "bytes-noise-tight-q6 lo <=1.0x"
  "bytes-noise-tight-lossless lo -"
  "bytes-noise-zrle lo -"
  "perframe-text-tight-lossless lo -"
  "perframe-text-zrle lo -"
  "perframe-noise-tight-q6 lo -"
  "static-bytes-tight-q6 lo 0"
  "static-bytes-tight-lossless lo 0"
  "static-bytes-zrle lo 0"
  "idle-cpu-pct lo <=1.0x,<1%"
  "ttff-ms lo <=1.0x"
  "pss1-kb lo -"
  "pss4-kb lo -"
  "pss-slope-kb lo <=1.0x(or<=best)"
)
declare -A RR  # RR[server,metric]: the rounds' figures, space-separated
start=$(date +%s)
for r in $(seq "$rounds"); do
  for s in qmesh tigervnc x11vnc; do
    echo "round $r of $rounds: measuring $s ..." >&2
    run_server "$s"
    for m in "${metrics[@]}"; do
      set -- $m
      RR[$s,$1]+="${R[$s,$1]:-} "
      unset "R[$s,$1]"
    done
  done
done
for s in qmesh tigervnc x11vnc; do
  for m in "${metrics[@]}"; do
    set -- $m
    R[$s,$1]=$(echo "${RR[$s,$1]}" | median)
  done
done
printf '%-28s %12s %12s %12s %8s  %s\n' metric qmesh-vnc X0tigervnc x11vnc ratio target
for m in "${metrics[@]}"; do
  set -- $m
  q=${R[qmesh,$1]:-?} t=${R[tigervnc,$1]:-?} x=${R[x11vnc,$1]:-?}
  ratio=$(awk -v q="$q" -v t="$t" -v x="$x" -v d="$2" 'BEGIN {
    b = (d == "hi") ? (t > x ? t : x) : (t < x ? t : x);
    if (b == 0) { print (q == 0 ? "1.00" : "inf"); exit }
    # A quotient of negative figures (memory handed back) reads backwards:
    # the difference to the best anchor instead.
    if (b < 0) { printf "%+d", q - b; exit }
    printf "%.2f", q / b }')
  printf '%-28s %12s %12s %12s %8s  %s\n' "$1" "$q" "$t" "$x" "$ratio" "$3"
done
echo "medians of $rounds rounds; cores: $(nproc); elapsed: $(( $(date +%s) - start )) s; qmesh-vnc capture: ${capture:-?}"
