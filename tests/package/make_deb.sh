#!/usr/bin/env bash
# Packages BUILD_DIR's programs as they are into OUT_DIR and prints the
# package's path; on failure prints scripts/package.sh's log.
#   make_deb.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
src=$1
build=$2
out=$3
if ! deb=$(QMESH_PACKAGE_SKIP_SETUP=1 QMESH_PACKAGE_BUILD_DIR="$build" QMESH_PACKAGE_OUT="$out" \
  DEB_BUILD_OPTIONS=noautodbgsym bash "$src/scripts/package.sh" 2> "$out/package.log" | tail -n 1) ||
  [ ! -f "$deb" ]; then
  cat "$out/package.log" >&2
  echo "FAIL: scripts/package.sh made no package" >&2
  exit 1
fi
echo "$deb"
