# The booted desktop, sourced by a test group: a container of the bed's root
# (root.sh) with systemd as process 1, logind and LightDM, its changes in an
# overlay of its own that outlives a reboot of the container and goes with
# bed_stop. Everything runs below cgroups of its own, so that whatever is
# left after the container's power-off is found and ended by pid.
#   bed_boot NAME ROOT   boots, waits until systemd reports the system up
#                        (the container's name is NAME-$BED_ID)
#   bed_root CMD...      runs CMD inside as root
#   bed_user USER CMD... runs CMD inside as USER in their graphical session
#   bed_reboot           reboots the container, waits until it is up again
#   bed_stop             powers it off and removes all it left
# bed_stop runs at exit; a group sets no EXIT trap of its own (bed_on_exit).

bed_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$bed_here/common.sh"
bed_need systemd-nspawn nsenter
BED_HIERARCHIES=(systemd unified pids)
# This run's own part of every name it gives on the machine (containers,
# cgroups, namespaces, links): a pid alone may be another namespace's too.
BED_ID=$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')
bed_exit_hooks=()

bed_log() { echo "bed[$BED_NAME]: $*" >&2; }
bed_fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# bed_until SECONDS COMMAND...: COMMAND every 0.1 s until it succeeds.
bed_until() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
bed_on_exit() { bed_exit_hooks+=("$1"); }
bed_exit() {
  local status=$? h
  for h in "${bed_exit_hooks[@]}"; do "$h" || true; done
  bed_stop
  exit "$status"
}

bed_boot() {
  BED_NAME=$1-$BED_ID
  BED_ROOT=$2
  BED_WORK=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-bed-$BED_NAME.XXXXXX")
  BED_CGROUPS=()
  BED_NSPAWN=
  BED_LEADER=
  trap bed_exit EXIT
  local h
  for h in "${BED_HIERARCHIES[@]}"; do
    [ -d "/sys/fs/cgroup/$h" ] || continue
    mkdir "/sys/fs/cgroup/$h/qmesh-bed-$BED_NAME-$$"
    BED_CGROUPS+=("/sys/fs/cgroup/$h/qmesh-bed-$BED_NAME-$$")
  done
  mkdir "$BED_WORK/upper" "$BED_WORK/work" "$BED_WORK/merged"
  mount -t overlay overlay -o "lowerdir=$BED_ROOT,upperdir=$BED_WORK/upper,workdir=$BED_WORK/work" "$BED_WORK/merged"
  BED_MOUNTED=1
  sh "$bed_here/setup.sh" "$BED_WORK/merged" || bed_fail "the bed's set-up failed"
  bed_start
}

# One run of the container, until it powers off or reboots.
bed_start() {
  local cg
  (
    for cg in "${BED_CGROUPS[@]}"; do echo "$BASHPID" > "$cg/cgroup.procs"; done
    exec systemd-nspawn -D "$BED_WORK/merged" -M "$BED_NAME" -b --register=no --keep-unit \
      --private-network --link-journal=no --capability=CAP_IPC_LOCK --console=read-only \
      --bind-ro="$bed_here:/bed" ${BED_NSPAWN_ARGS:-}
  ) >> "$BED_WORK/console.log" 2>&1 < /dev/null &
  BED_NSPAWN=$!
  BED_LEADER=
  bed_until 60 bed_find_leader || bed_fail "the container's process 1 did not start: $(tail -n 20 "$BED_WORK/console.log")"
  # systemd's own socket comes first; then it tells when start-up is done.
  bed_until 60 bed_root test -S /run/systemd/private || bed_fail "the container's systemd opened no socket: $(tail -n 20 "$BED_WORK/console.log")"
  local state
  state=$(bed_root systemctl is-system-running --wait 2> /dev/null) || true
  if [ "$state" != running ]; then
    bed_root systemctl --failed --no-pager >&2 || true
    bed_fail "the container's systemd reports $state: $(tail -n 30 "$BED_WORK/console.log")"
  fi
}

# The container's process 1: nspawn's child in a process namespace of its own.
bed_find_leader() {
  local p
  kill -0 "$BED_NSPAWN" 2> /dev/null || bed_fail "systemd-nspawn ended: $(tail -n 20 "$BED_WORK/console.log")"
  for p in $(pgrep -P "$BED_NSPAWN"); do
    if grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$p/status" 2> /dev/null &&
      [ "$(cat "/proc/$p/comm")" = systemd ]; then
      BED_LEADER=$p
      return 0
    fi
  done
  return 1
}

bed_root() {
  nsenter -t "$BED_LEADER" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}
bed_user() {
  local user=$1
  shift
  bed_root /bed/in-session "$user" "$@"
}
# A file of the container, read from the host.
bed_path() { echo "$BED_WORK/merged$1"; }

bed_reboot() {
  local old=$BED_LEADER status=0
  kill -s SIGINT "$old" # systemd's ctrl-alt-del: a reboot
  wait "$BED_NSPAWN" || status=$?
  # nspawn ends with 133 when its container reboots.
  [ "$status" = 133 ] || bed_fail "the container did not reboot (systemd-nspawn ended with $status)"
  bed_start
}

bed_stop() {
  [ -n "${BED_WORK:-}" ] || return 0
  if [ -n "${BED_NSPAWN:-}" ] && kill -0 "$BED_NSPAWN" 2> /dev/null; then
    # systemd powers off on SIGRTMIN+4; nspawn ends when its process 1 does.
    [ -z "$BED_LEADER" ] || kill -s SIGRTMIN+4 "$BED_LEADER" 2> /dev/null || true
    bed_until 60 bed_nspawn_gone || kill -KILL "$BED_NSPAWN" 2> /dev/null || true
    wait "$BED_NSPAWN" 2> /dev/null || true
  fi
  # What outlived the container, found by pid in its cgroups.
  local cg pid round
  for round in 1 2 3 4 5 6 7 8 9 10; do
    local left=0
    for cg in "${BED_CGROUPS[@]}"; do
      while read -r pid; do
        [ -n "$pid" ] || continue
        left=1
        kill -KILL "$pid" 2> /dev/null || true
      done < <(find "$cg" -name cgroup.procs -exec cat {} + 2> /dev/null)
    done
    [ "$left" = 1 ] || break
    sleep 0.1
  done
  for cg in "${BED_CGROUPS[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2> /dev/null || true
    [ ! -d "$cg" ] || bed_log "cgroup $cg is left"
  done
  if [ -n "${BED_MOUNTED:-}" ]; then
    umount -R "$BED_WORK/merged" 2> /dev/null || umount -l "$BED_WORK/merged" || true
    BED_MOUNTED=
  fi
  if [ -n "${BED_KEEP_LOGS:-}" ]; then cp "$BED_WORK/console.log" "$BED_KEEP_LOGS/console-$BED_NAME.log" 2> /dev/null || true; fi
  rm -rf --one-file-system "$BED_WORK"
  BED_WORK=
}
bed_nspawn_gone() { ! kill -0 "$BED_NSPAWN" 2> /dev/null; }
