#!/usr/bin/env bash
# The package of this build for the booted desktop, and a newer build of it
# (the same programs, a higher version) for the upgrade.
#   make_package.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
src=$1
build=$2
out=$3
bed_need dpkg-buildpackage dh fakeroot dpkg-deb
work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-bed-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
deb=$(bash "$src/tests/package/make_deb.sh" "$src" "$build" "$work")
bash "$here/given_package.sh" "$deb" "$out"
