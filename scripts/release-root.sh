#!/usr/bin/env bash
# Builds, once, a root of a Debian release holding the build's and the
# tests' packages (scripts/packages.d under that release's names), and
# prints its path as the last line. It is kept under the cache folder, named
# by the release and the hash of its recipe (this script, the package list,
# the archive), and shared by the runs that want it (tests/bed/common.sh's
# cache_entry). The bed and the test machine run from the host, so their
# lists are left out.
#   release-root.sh [RELEASE]       (default: this machine's release)
#   QMESH_ROOTS_CACHE=<folder>      where roots are kept (/var/cache/qmesh-roots)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/bed/common.sh"
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
release=${1:-$host}
cache=${QMESH_ROOTS_CACHE:-/var/cache/qmesh-roots}
command -v mmdebstrap > /dev/null || { echo "release-root: mmdebstrap is not installed" >&2; exit 1; }

# This machine's archive, with the release's suites.
sources=/etc/apt/sources.list.d/debian.sources
suffix=sources
[ -f "$sources" ] || { sources=/etc/apt/sources.list; suffix=list; }
archive=$(sed -E "s/\\b$host(-updates|-security)?\\b/$release\\1/g" "$sources")
mapfile -t lists < <(ls "$here"/packages.d/*.txt | grep -v -e '/60-bed\.txt$' -e '/70-vm\.txt$')
packages=$(bash "$here/release-packages.sh" "$release" "${lists[@]}")
key=$( (cat "$0"; echo "$packages"; echo "$archive") | sha256sum | cut -c1-16)

make_root() {
  local dir=$1 start list
  start=$(date +%s)
  list=$(mktemp --suffix=".$suffix")
  echo "$archive" > "$list"
  # "important": what a plain Debian system has (useradd, modprobe, ...),
  # which the tests take for granted as on the machine.
  mmdebstrap --variant=important --mode=root --include="$(echo "$packages" | paste -sd,)" \
    "$release" "$dir" "$list" || { rm -f "$list"; return 1; }
  rm -f "$list"
  echo "release-root: $release root built in $(($(date +%s) - start)) s" >&2
}

root=$(cache_entry "$cache" "$release-$key" make_root)
cache_prune "$cache" "$release-*" "$root"
echo "$root"
