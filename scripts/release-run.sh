#!/usr/bin/env bash
# Runs COMMAND as root inside a release's root (scripts/release-root.sh):
# over it an overlay whose changes live in memory, in fresh mount, network,
# process and host-name namespaces, as their root, with every capability,
# /dev (TUN), a machine id of its own and the folders given. Nothing of it
# outlives the command: the last process of its namespaces ends them all.
# The root is pivoted to, so it is the namespace's own root.
#   release-run.sh ROOT [--ro PATH | --rw PATH]... -- COMMAND...
#   Variables named in QMESH_RUN_PASS (space-separated) are passed in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  root=$1
  [ -f "$root/.ready" ] || { echo "release-run: $root is no finished root" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "release-run: entering a root takes root" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-release-run.XXXXXX")
  trap 'rm -rf --one-file-system "$work"' EXIT
  # Held shared while in use, so no pruning takes the root away.
  exec 8< "$root.lock"
  flock -s 8
  # The machine's compiler cache, shared: another release's compiler hashes apart.
  if command -v ccache > /dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    mkdir -p "$CCACHE_DIR"
    set -- "$1" --rw "$CCACHE_DIR" "${@:2}"
    export QMESH_RUN_PASS="${QMESH_RUN_PASS:-} CCACHE_DIR"
  fi
  status=0
  unshare --mount --net --pid --uts --ipc --fork --kill-child --propagation private \
    bash "$0" --inside "$work" "$@" || status=$?
  exit "$status"
fi

# Process 1 of the new namespaces.
work=$2
lower=$3
shift 3
binds=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  binds+=("$1" "$2")
  shift 2
done
shift
hostname "qmesh-$(echo "${work##*.}" | tr 'A-Z' 'a-z')"
root=$work/root
mkdir -p "$work/changes" "$root"
mount -t tmpfs -o mode=0755 tmpfs "$work/changes"
mkdir "$work/changes/upper" "$work/changes/work"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/changes/upper,workdir=$work/changes/work" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rprivate "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/run/lock"
# A machine of its own: its id, made now.
tr -d '-' < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
hostname > "$root/etc/hostname"
for ((i = 0; i < ${#binds[@]}; i += 2)); do
  path=${binds[i + 1]}
  mkdir -p "$root$path"
  mount --bind "$path" "$root$path"
  [ "${binds[i]}" = --rw ] || mount -o remount,bind,ro "$root$path"
done
ip link set lo up
env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
for name in ${QMESH_RUN_PASS:-}; do
  [ -z "${!name+x}" ] || env+=("$name=${!name}")
done
# The root becomes the namespace's own root (not a chroot), so that a
# process in a mount namespace made below still sees its programs' paths
# (/proc/PID/exe) as the root's.
mkdir -p "$root/.host"
cd "$root"
pivot_root . .host
umount -l /.host
rmdir /.host
cd /
# Not exec: process 1 stays bash, which reaps the orphans the tests leave.
/usr/bin/env -i "${env[@]}" "$@"
