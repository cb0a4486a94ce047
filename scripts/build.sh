#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ (QMESH_BUILD_DIR), every
# target, or those given (`bash scripts/build.sh --target qmesh_service`).
# QMESH_BUILD_JOBS caps the parallel jobs (default: every core).
#   build.sh --configure   configure only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
[ "${1:-}" = --configure ] && exit 0
cmake --build "$build" -j "${QMESH_BUILD_JOBS:-$(nproc)}" "$@"
