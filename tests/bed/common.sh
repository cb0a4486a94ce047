# Shared by the bed's scripts: the facilities they need, and a skip that CI
# (QMESH_TEST_STRICT=1) counts as a failure.
bed_skip() {
  if [ "${QMESH_TEST_STRICT:-0}" = 1 ]; then
    echo "FAIL: $* (QMESH_TEST_STRICT=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $*" >&2
  exit 77
}
bed_need() {
  [ "$(id -u)" = 0 ] || bed_skip "the booted desktop takes root"
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || bed_skip "$tool is not installed"
  done
}
# cache_entry CACHE NAME COMMAND...: prints CACHE/NAME, made once by
# COMMAND DIR into a new folder and moved into place when whole (.ready in
# it). Runs that want the same entry wait on CACHE/NAME.lock; an entry
# another run finished is used as it is, never made again under it. A run
# using an entry holds that lock shared (flock -s), so pruning passes it by.
cache_entry() {
  local cache=$1 name=$2
  shift 2
  local entry=$cache/$name building=$cache/building-$name
  mkdir -p "$cache"
  if [ ! -f "$entry/.ready" ]; then
    (
      flock 9
      if [ ! -f "$entry/.ready" ]; then
        # Checked step by step: set -e does not hold on the left of ||.
        rm -rf --one-file-system "$building" "$entry" || exit 1
        mkdir -p "$building" || exit 1
        "$@" "$building" >&2 || exit 1
        touch "$building/.ready" && mv "$building" "$entry" || exit 1
      fi
    ) 9> "$entry.lock" || return 1
  fi
  touch "$entry.used"
  echo "$entry"
}
# cache_prune CACHE PATTERN KEEP: removes the entries CACHE/PATTERN other
# than KEEP that no run has been handed for 6 hours and none holds.
cache_prune() {
  local old
  for old in "$1"/$2; do
    [ -d "$old" ] && [ "$old" != "$3" ] || continue
    [ -z "$(find "$old.used" -mmin -360 2> /dev/null)" ] || continue
    (
      flock -n 9 || exit 0
      rm -rf --one-file-system "$old"
      rm -f "$old.used"
    ) 9> "$old.lock"
  done
}
