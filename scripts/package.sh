#!/usr/bin/env bash
# Builds the Debian package of the tree for a Debian release and prints its
# path as the last line. Another release's package is built inside a root
# of that release (scripts/release-root.sh), as Debian's builders build, so
# that its Depends name that release's libraries. The version names the
# release: 0.1.0+deb12 on Debian 12, 0.1.0+deb13 on Debian 13.
#   package.sh [RELEASE]             bookworm or trixie (this machine's release)
#   QMESH_PACKAGE_BUILD_DIR=<build>  package that build folder's programs as
#                                    they are (nothing is configured or built);
#                                    it must have been built on RELEASE
#   QMESH_PACKAGE_OUT=<folder>       where the package goes (build-package/)
# Without QMESH_PACKAGE_BUILD_DIR the delivered programs are built in
# build-package/<release>/obj, kept between runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
release=${1:-$host}
out=${QMESH_PACKAGE_OUT:-$root/build-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -n "${QMESH_PACKAGE_BUILD_DIR:-}" ]; then
  QMESH_PACKAGE_BUILD_DIR=$(cd "$QMESH_PACKAGE_BUILD_DIR" && pwd)
  export QMESH_PACKAGE_BUILD_DIR
fi

if [ "$release" != "$host" ]; then
  release_root=$(bash "$root/scripts/release-root.sh" "$release" | tail -n 1)
  binds=(--ro "$root" --rw "$out")
  if [ -n "${QMESH_PACKAGE_BUILD_DIR:-}" ]; then
    binds+=(--rw "$QMESH_PACKAGE_BUILD_DIR")
  else
    mkdir -p "$root/build-package/$release"
    binds+=(--rw "$root/build-package/$release")
  fi
  export QMESH_PACKAGE_OUT=$out QMESH_PACKAGE_SKIP_SETUP=1
  export QMESH_RUN_PASS="QMESH_PACKAGE_BUILD_DIR QMESH_PACKAGE_OUT QMESH_PACKAGE_SKIP_SETUP QMESH_PACKAGE_JOBS DEB_BUILD_OPTIONS"
  exec bash "$root/scripts/release-run.sh" "$release_root" "${binds[@]}" -- bash "$root/scripts/package.sh" "$release"
fi

if [ -z "${QMESH_PACKAGE_SKIP_SETUP:-}" ]; then
  bash "$root/scripts/setup.sh" >&2
fi

# dpkg-buildpackage writes beside the source folder and debhelper below
# debian/: both happen in a staging folder whose source tree links to ours.
# The package's own build folder keeps its cache between runs, so its
# staging folder keeps one path.
if [ -z "${QMESH_PACKAGE_BUILD_DIR:-}" ]; then
  stage=$root/build-package/$release/stage
  rm -rf "$stage"
  mkdir -p "$stage" "$root/build-package/$release/obj"
  export QMESH_PACKAGE_OBJ_DIR=$root/build-package/$release/obj
else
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
# The release it is built on, in its version and its changelog's distribution.
suffix=+deb$(. /etc/os-release && echo "${VERSION_ID:-$VERSION_CODENAME}")
sed -i "1s/^quillmesh (\([^)]*\)) [^;]*;/quillmesh (\1$suffix) $release;/" "$src/debian/changelog"
(cd "$src" && dpkg-buildpackage --build=binary --no-pre-clean --no-sign) >&2

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=quillmesh_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
cp "$stage/$deb" "$out/$deb"
echo "$out/$deb"
