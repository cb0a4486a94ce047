#!/usr/bin/env bash
# Builds the Debian package from this build's programs, checks it with
# lintian, then installs, runs and removes it inside a throw-away root: an
# overlay over / (its changes in a tmpfs) in private mount, network and
# process namespaces, chrooted into. Nothing of it outlives the test: the
# namespaces' last process ends, the kernel ends every process in them and
# drops their mounts.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2

skip() {
  if [ "${QMESH_TEST_STRICT:-0}" = 1 ]; then
    echo "FAIL: $* (QMESH_TEST_STRICT=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $*" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "installing a package takes root"
for tool in dpkg-buildpackage dh lintian fakeroot unshare chroot systemd-analyze deb-systemd-helper Xvfb \
  xdg-open mimetype gio xdotool desktop-file-validate update-desktop-database update-mime-database python3 openssl runuser useradd; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2> /dev/null || true
grep -qw overlay /proc/filesystems || skip "overlayfs is not available"

work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== package"
deb=$(bash "$src/tests/package/make_deb.sh" "$src" "$build" "$work")
echo "$deb"

echo "== lintian"
if ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  echo "FAIL: lintian reports errors" >&2
  exit 1
fi
cat "$work/lintian.log"

echo "== throw-away root"
unshare --mount --net --pid --fork --kill-child --propagation private \
  bash "$src/tests/package/throwaway_root.sh" "$work" "$deb" "$src"
