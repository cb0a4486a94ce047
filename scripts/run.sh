#!/usr/bin/env bash
# Sets up, builds and runs the background service in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "${QMESH_BUILD_DIR:-$root/build}/bin/qmesh" serve --headless "$@"
