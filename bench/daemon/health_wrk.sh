#!/usr/bin/env bash
# Load test of the local API's /health with the bearer token: wrk over TLS on
# loopback inside a private network namespace, bounded in time.
#   bench/daemon/health_wrk.sh [qmesh] [seconds] [connections] [threads]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/bin/qmesh}
secs=${2:-10}
conns=${3:-64}
threads=${4:-2}
ns="qmd-bench-$$"
dir=$(mktemp -d /tmp/qmd-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
PROGRAMDATA=$dir ip netns exec "$ns" "$bin" serve --headless --port 9876 >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 100); do grep -q "^Listening on" "$dir/out" 2>/dev/null && break; sleep 0.1; done
grep -q "^Listening on" "$dir/out" || { cat "$dir/err"; exit 1; }
token=$(cat "$dir/Quillmesh/daemon-auth.token")
cat >"$dir/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
done = function(summary, latency, requests)
  io.write(string.format("errors: connect %d read %d write %d status %d timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.status, summary.errors.timeout))
  io.write(string.format("p50 %.0f us  p99 %.0f us  max %.0f us\n",
    latency:percentile(50), latency:percentile(99), latency.max))
end
LUA
ip netns exec "$ns" timeout $((secs + 30)) wrk -t"$threads" -c"$conns" -d"${secs}s" --latency \
  -s "$dir/auth.lua" https://127.0.0.1:9876/health
