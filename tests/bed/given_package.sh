#!/usr/bin/env bash
# A package built elsewhere (another release's, built in a root of that
# release) for the booted desktop, and a newer build of it (the same
# programs, a higher version) for the upgrade. A missing package fails: the
# groups of its release have nothing to test.
#   given_package.sh DEB OUT_DIR
set -euo pipefail
deb=$1
out=$2
if [ ! -f "$deb" ]; then
  echo "FAIL: no package at $deb: none was built for this release" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-bed-given.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/given.deb"
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$work/given.deb" "$out/quillmesh.deb"
dpkg-deb -R "$work/given.deb" "$work/newer"
version=$(sed -n 's/^Version: //p' "$work/newer/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+1/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$out/quillmesh-newer.deb" > /dev/null
echo "$out/quillmesh.deb $version; $out/quillmesh-newer.deb $version+1"
