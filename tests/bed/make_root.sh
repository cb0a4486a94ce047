#!/usr/bin/env bash
# The booted desktop's root for this run's package; its path goes to
# OUT_DIR/root.path for the groups.
#   make_root.sh OUT_DIR [RELEASE]    RELEASE: bookworm (the default) or trixie
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bed_need mmdebstrap systemd-nspawn dpkg-deb
[ -f "$1/quillmesh.deb" ] || { echo "FAIL: no package at $1/quillmesh.deb" >&2; exit 1; }
start=$(date +%s)
root=$(bash "$here/root.sh" "$1/quillmesh.deb" "${2:-bookworm}" | tail -n 1)
echo "$root" > "$1/root.path"
echo "root $root ready in $(($(date +%s) - start)) s"
