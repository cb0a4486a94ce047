# Shared by the benchmark scripts: a work folder whose processes are ended
# at exit, a private Xvfb, and the figures' small helpers.
#   bench_work PREFIX      makes $work; every pid added to pids is ended at exit
#   bench_xvfb WxHxD       starts an Xvfb on a free number: sets xvfb_pid, xdisp
#   field KEY              the value after KEY in "key value" output
#   median                 the median of the numbers on standard input ("?" if none)

bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Other X servers on the machine (some in network namespaces, where the
# socket is not seen) may hold the low numbers.
bench_xvfb() {
  xvfb_pid= xdisp=
  local n
  for n in $(seq 140 199); do
    [ -e "/tmp/.X$n-lock" ] && continue
    # -noreset: without it each server's first client to leave resets the
    # display, and a server connecting at that moment is turned away.
    Xvfb ":$n" -screen 0 "$1" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      xdpyinfo -display ":$n" >/dev/null 2>&1 && break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && xdpyinfo -display ":$n" >/dev/null 2>&1; then
      xdisp=":$n"
      pids+=("$xvfb_pid")
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "no Xvfb display could start" >&2
  exit 1
}

field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }
median() {
  tr ' ' '\n' | grep . | sort -g |
    awk '{a[NR] = $1} END {if (NR == 0) print "?"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.6g\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
