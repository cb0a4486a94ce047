#!/usr/bin/env bash
# Process 1 of fresh mount, network and process namespaces: builds the
# throw-away root over / and runs the installation checks chrooted into it.
#   throwaway_root.sh WORK DEB SOURCE_DIR
set -euo pipefail
work=$1
deb=$2
src=$3
root=$work/root
mkdir -p "$work/changes" "$root"
# The overlay's changes live in memory: an upper folder must not be on an
# overlay itself, and nothing is written to the machine's disk.
mount -t tmpfs -o mode=0755 tmpfs "$work/changes"
mkdir "$work/changes/upper" "$work/changes/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/changes/upper,workdir=$work/changes/work" "$root"
# An overlay shows one file system: the machine's folders that are file
# systems of their own get theirs.
for dir in /usr /var /etc /opt /home /srv; do
  mountpoint -q "$dir" || continue
  name=${dir#/}
  mkdir "$work/changes/upper-$name" "$work/changes/work-$name"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$work/changes/upper-$name,workdir=$work/changes/work-$name" "$root$dir"
done
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rprivate "$root/dev"
# What the machine's other programs share stays theirs: shared memory,
# /run (sockets, /run/qmesh, no /run/systemd/system), /tmp (X sockets).
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# The tree, for the test control plane, wherever it lies; read-only.
mkdir -p "$root$src"
mount --bind "$src" "$root$src"
mount -o remount,bind,ro "$root$src"
mkdir -p "$root/root/package-test"
cp "$deb" "$root/root/package-test/quillmesh.deb"
cp "$src/tests/package/installed_checks.sh" "$root/root/package-test/"
status=0
chroot "$root" /bin/bash /root/package-test/installed_checks.sh "$src" || status=$?
if [ "$status" != 0 ]; then
  for f in "$root"/root/package-test/*.log "$root"/var/lib/Quillmesh/Logs/*.log; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 60 "$f" >&2
  done
fi
exit "$status"
