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
mkdir -p "$out"
rm -f "$out"/*.deb
work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-bed-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
deb=$(bash "$src/tests/package/make_deb.sh" "$src" "$build" "$work")
cp "$deb" "$out/quillmesh.deb"
dpkg-deb -R "$deb" "$work/newer"
version=$(sed -n 's/^Version: //p' "$work/newer/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+1/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$out/quillmesh-newer.deb" > /dev/null
echo "$out/quillmesh.deb $version; $out/quillmesh-newer.deb $version+1"
