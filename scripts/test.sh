#!/usr/bin/env bash
# Sets up, builds and runs every test. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" --configure
# The Debian 13 lane's root is mostly downloading and unpacking: it is made
# while the tree compiles. The lane's first test waits for it on its lock
# (and makes it itself should this fail); it is never cut short, as a
# half-made root would leave its mounts behind.
if grep -qx 'QMESH_LANE_TRIXIE:BOOL=ON' "$build/CMakeCache.txt"; then
  bash "$root/scripts/release-root.sh" trixie > "$build/trixie-root.log" 2>&1 &
  trap 'wait' EXIT
fi
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
# CI also runs the WireGuard tests under the sanitizers (a second, small build).
if [ "${QMESH_SANITIZE_WIREGUARD:-0}" = 1 ]; then
  bash "$root/scripts/sanitize-wireguard.sh"
fi
