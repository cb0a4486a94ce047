#!/usr/bin/env bash
# Builds the Debian package of the tree and prints its path as the last line.
#   QMESH_PACKAGE_BUILD_DIR=<build>  package that build folder's programs as
#                                    they are (nothing is configured or built)
#   QMESH_PACKAGE_OUT=<folder>       where the package goes (build-package/)
# Without QMESH_PACKAGE_BUILD_DIR the delivered programs are built in
# build-package/obj, kept between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QMESH_PACKAGE_OUT:-$root/build-package}
if [ -z "${QMESH_PACKAGE_SKIP_SETUP:-}" ]; then
  bash "$root/scripts/setup.sh" >&2
fi

# dpkg-buildpackage writes beside the source folder and debhelper below
# debian/: both happen in a staging folder whose source tree links to ours.
# The package's own build folder keeps its cache between runs, so its
# staging folder keeps one path.
if [ -z "${QMESH_PACKAGE_BUILD_DIR:-}" ]; then
  stage=$root/build-package/stage
  rm -rf "$stage"
  mkdir -p "$stage" "$root/build-package/obj"
  export QMESH_PACKAGE_OBJ_DIR=$root/build-package/obj
else
  QMESH_PACKAGE_BUILD_DIR=$(cd "$QMESH_PACKAGE_BUILD_DIR" && pwd)
  export QMESH_PACKAGE_BUILD_DIR
  stage=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-package.XXXXXX")
fi
trap 'rm -rf "$stage"' EXIT
src=$stage/quillmesh
mkdir -p "$src"
for entry in "$root"/* "$root"/.gitignore; do
  name=$(basename "$entry")
  case $name in
    build* | debian | README.md) ;;
    *) ln -s "$entry" "$src/$name" ;;
  esac
done
cp -a "$root/debian" "$root/README.md" "$src/"
(cd "$src" && dpkg-buildpackage --build=binary --no-pre-clean --no-sign) >&2

mkdir -p "$out"
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
deb=quillmesh_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
cp "$stage/$deb" "$out/$deb"
echo "$out/$deb"
