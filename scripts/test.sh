#!/usr/bin/env bash
# Sets up, builds and runs every test. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" --configure
# The Debian 13 lane's root is mostly downloading and unpacking: it is made
# while the tree compiles. The lane's first test waits for it on its lock
# (and makes it itself should this fail); it is never cut short, as a
# half-made root would leave its mounts behind.
if grep -qx 'QMESH_LANE_TRIXIE:BOOL=ON' "$build/CMakeCache.txt"; then
  bash "$root/scripts/release-root.sh" trixie > "$build/trixie-root.log" 2>&1 &
  trap 'wait' EXIT
fi
bash "$root/scripts/build.sh"
cd "$build"
# On fewer than four processors both releases' every group does not fit
# CI's time: Debian 13 (what users install now) runs every group in its
# lane, and this host's release its build, unit, Wayland, package and
# booted-desktop groups. QMESH_HOST_GROUPS=all|core chooses by hand.
groups=${QMESH_HOST_GROUPS:-$([ "$(nproc)" -ge 4 ] && echo all || echo core)}
skip=()
if [ "$groups" = core ] && grep -qx 'QMESH_LANE_TRIXIE:BOOL=ON' CMakeCache.txt; then
  echo "test.sh: $(nproc) processors: this host's netns, process, X11 and machine groups are left to the Debian 13 lane"
  skip=(-E '^vm_' -LE '^(netns|process|x11|xvfb)$')
fi
ctest --output-on-failure -j "$(nproc)" "${skip[@]}" "$@"
# CI also runs the WireGuard tests under the sanitizers (a second, small build).
if [ "${QMESH_SANITIZE_WIREGUARD:-0}" = 1 ]; then
  bash "$root/scripts/sanitize-wireguard.sh"
fi
