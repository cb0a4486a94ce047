#!/usr/bin/env bash
# Prints, one a line, the packages that scripts/packages.d lists, under the
# names of RELEASE (default: this machine's). The lists hold Debian 12's
# names; scripts/packages-<release>.map gives another release's names where
# they differ.
#   release-packages.sh [RELEASE [LIST...]]    (LIST: packages.d/*.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
release=${1:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
shift || true
[ $# -gt 0 ] || set -- "$here"/packages.d/*.txt
map=$here/packages-$release.map
case $release in
  bookworm) map=/dev/null ;;
  *) [ -f "$map" ] || { echo "release-packages: no $map for $release" >&2; exit 1; } ;;
esac
cat "$@" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' |
  awk 'FILENAME == ARGV[1] { if ($0 !~ /^#/ && NF >= 2) { n = $1; $1 = ""; to[n] = $0 }; next }
    { if ($0 in to) { k = split(to[$0], m, " "); for (i = 1; i <= k; i++) print m[i] } else print }' "$map" - |
  sort -u
