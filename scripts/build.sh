#!/usr/bin/env bash
# Configures (once) and builds the tree into build/.
#   build.sh [--configure]   (--configure: configure only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
[ "${1:-}" = --configure ] && exit 0
cmake --build "$build" -j "$(nproc)"
