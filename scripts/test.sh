#!/usr/bin/env bash
# Sets up, builds and runs every test. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "${QMESH_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" "$@"
# CI also runs the WireGuard tests under the sanitizers (a second, small build).
if [ "${QMESH_SANITIZE_WIREGUARD:-0}" = 1 ]; then
  bash "$root/scripts/sanitize-wireguard.sh"
fi
