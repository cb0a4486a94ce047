#!/usr/bin/env bash
# Builds the booted desktop's root once and prints its path as the last line.
# It holds the package's dependencies (read from the .deb: the container has
# no network) and what packages.txt lists, and is kept under the cache folder,
# keyed by that whole list and the archive's address. Checkouts on one
# machine share it: running beds have it as the read-only base of their
# overlays, so a kept root is never rebuilt in place; a checkout whose
# package depends on other packages gets a root of its own. The bed's own
# set-up (setup.sh) goes on each container's overlay at boot.
#   root.sh DEB [RELEASE]        RELEASE: bookworm (the default) or trixie
#   QMESH_BED_CACHE=<folder>   where roots are kept (/var/cache/quillmesh-bed)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1
release=${2:-bookworm}
cache=${QMESH_BED_CACHE:-/var/cache/quillmesh-bed}
mkdir -p "$cache"

# The package's dependencies, each its first alternative, without versions.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$')
# What this release's root holds beyond the list every release shares.
extra=$here/packages-$release.txt
[ -f "$extra" ] || extra=/dev/null
list=$( (grep -v '^#' "$here/packages.txt"; sed '/^#/d' "$extra"; echo "$deps") | sort -u | grep -v '^$')
# This machine's archive, with the release's suites in place of its own.
host_sources=/etc/apt/sources.list.d/debian.sources
[ -f "$host_sources" ] || host_sources=/etc/apt/sources.list
host_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources_dir=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-bed-sources.XXXXXX")
trap 'rm -rf "$sources_dir"' EXIT
sources=$sources_dir/$(basename "$host_sources")
sed "s/\b$host_release\b/$release/g" "$host_sources" > "$sources"
key=$( (echo "$list"; cat "$sources") | sha256sum | cut -c1-16)
root=$cache/root-$key

# A kept root is one whose build finished and that holds what it was built for.
complete() {
  [ -f "$root/.bed-complete" ] || return 1
  local p
  for p in $deps; do
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' "$p" 2> /dev/null | grep -q 'install ok installed' ||
      return 1
  done
}

# The folder's lock is held only for short looks and changes, so that a
# checkout whose root is kept never waits on another's build; a build holds
# a lock of its own key.
exec 9> "$cache/lock"
flock 9
# Roots of other lists go once no run has been handed them for a while (a
# checkout with another list may still be booting one) and no running bed
# has one mounted; a build left half done goes when no build holds its lock
# (building-*: builds that hold the folder's lock throughout).
for old in "$cache"/root-* "$cache"/building-* "$cache"/partial-*; do
  [ -e "$old" ] && [ "$old" != "$root" ] || continue
  case $old in
    */building-*) ;;
    */partial-*)
      lock=$cache/lock-${old##*/partial-}
      [ ! -e "$lock" ] || flock -n "$lock" true || continue
      ;;
    *)
      [ -z "$(find "$cache/used-${old##*/root-}" -mmin -360 2> /dev/null)" ] || continue
      ! grep -qF "lowerdir=$old," /proc/self/mountinfo || continue
      ;;
  esac
  rm -rf --one-file-system "$old"
  rm -f "$cache/used-${old##*/root-}"
done
if ! complete; then
  flock -u 9
  exec 8> "$cache/lock-$key"
  flock 8
  # Another checkout may have built it meanwhile.
  if ! complete; then
    tmp=$cache/partial-$key
    rm -rf --one-file-system "$tmp"
    start=$(date +%s)
    # Without the locks' descriptors: with 8 and 9 taken, mmdebstrap's own
    # pipe to apt lands above 9, which the release's /bin/sh cannot name.
    mmdebstrap --variant=apt --mode=root --include="$(echo "$list" | paste -sd,)" \
      "$release" "$tmp" "$sources" >&2 8>&- 9>&-
    touch "$tmp/.bed-complete"
    flock 9
    # Only a root no bed has mounted is taken away.
    if grep -qF "lowerdir=$root," /proc/self/mountinfo; then
      echo "bed: $root is incomplete yet in use by a running bed" >&2
      exit 1
    fi
    rm -rf --one-file-system "$root"
    mv "$tmp" "$root"
    echo "bed: $release root built in $(($(date +%s) - start)) s" >&2
  fi
  flock 9
fi
# Beside the root, not in it: running beds have it mounted as their base.
touch "$cache/used-$key"
echo "$root"
