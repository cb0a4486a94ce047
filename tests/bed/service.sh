#!/usr/bin/env bash
# The package as an administrator meets it on a booted machine: apt-get
# installs it and systemd starts both units; the service answers on its
# port; a killed service is started again with nothing of its old run left;
# a reboot brings it back; apt-get remove stops everything and keeps the
# data, apt-get purge takes the data.
#   service.sh SOURCE_DIR BED_DIR
set -euo pipefail
bed=$2
. "$(dirname "$0")/bed.sh"
units=(quillmesh.service quillmesh-sessiond.service)

t0=$(date +%s)
bed_boot qmsvc "$(cat "$bed/root.path")"
echo "== booted in $(($(date +%s) - t0)) s"

echo "== apt-get install"
cp "$bed/quillmesh.deb" "$(bed_path /root/quillmesh.deb)"
bed_root apt-get install -y /root/quillmesh.deb > "$BED_WORK/install.log" 2>&1 ||
  bed_fail "apt-get install failed: $(tail -n 30 "$BED_WORK/install.log")"

unit_is() { [ "$(bed_root systemctl is-"$1" "$2" 2> /dev/null)" = "$3" ]; }
units_up() {
  local u
  for u in "${units[@]}"; do unit_is active "$u" active || return 1; done
}
# Any HTTP answer from the service's local API counts.
answers() {
  local code
  code=$(bed_root curl -sk -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:9876/) || true
  [ -n "$code" ] && [ "$code" != 000 ]
}
check_running() {
  bed_until 60 units_up || bed_fail "$1: the units are not active: $(bed_root systemctl status --no-pager "${units[@]}" 2>&1)"
  local u
  for u in "${units[@]}"; do
    unit_is enabled "$u" enabled || bed_fail "$1: $u is not enabled"
  done
  bed_until 60 answers || bed_fail "$1: nothing answers on 127.0.0.1:9876: $(bed_root journalctl -u quillmesh --no-pager | tail -n 30)"
}
check_running "after installation"

echo "== kill -9 of the service"
main_pid() { bed_root systemctl show -P MainPID quillmesh.service; }
restarts() { bed_root systemctl show -P NRestarts quillmesh.service; }
# Every process of the service's run: its cgroup, and the worker and helper
# it started in the console session wherever they run.
run_pids() {
  bed_root sh -c 'for p in /proc/[0-9]*; do case "$(readlink $p/exe)" in */qmesh-screenshare-worker | */qmesh-screenshare-helper) echo "${p#/proc/}" ;; esac; done'
  bed_root sh -c 'cg=$(systemctl show -P ControlGroup quillmesh.service); cat "/sys/fs/cgroup/systemd$cg/cgroup.procs" 2>/dev/null || cat "/sys/fs/cgroup/unified$cg/cgroup.procs" 2>/dev/null || cat "/sys/fs/cgroup$cg/cgroup.procs"'
}
old_main=$(main_pid)
old_restarts=$(restarts)
# A process is its pid and start time: a pid may be given again.
started_at() { bed_root sh -c 'for p; do [ -r /proc/$p/stat ] && echo "$p $(cut -d" " -f22 /proc/$p/stat)"; done; true' sh "$@"; }
old_run=$(started_at $(run_pids))
[ -n "$old_main" ] && [ "$old_main" != 0 ] || bed_fail "the service has no main process"
bed_root kill -KILL "$old_main"
restarted() {
  local m
  m=$(main_pid)
  [ "$(restarts)" -gt "$old_restarts" ] && [ -n "$m" ] && [ "$m" != 0 ] && [ "$m" != "$old_main" ] && units_up
}
bed_until 60 restarted || bed_fail "systemd did not start the killed service again: $(bed_root systemctl status --no-pager quillmesh.service 2>&1)"
left=$(started_at $(echo "$old_run" | cut -d' ' -f1) | grep -Fxf <(echo "$old_run") || true)
[ -z "$left" ] || bed_fail "processes of the killed run are left: $left"
[ "$(echo "$old_run" | wc -l)" -ge 1 ] || bed_fail "the service's cgroup listed no process"
bed_until 60 answers || bed_fail "the restarted service does not answer"

echo "== reboot"
bed_root touch /var/lib/Quillmesh/bed-mark
t1=$(date +%s)
bed_reboot
echo "rebooted in $(($(date +%s) - t1)) s"
bed_root test -e /var/lib/Quillmesh/bed-mark || bed_fail "the reboot lost the machine's data"
check_running "after the reboot"
# Nothing is connected until someone asks.
if bed_root ip -o link show | grep -vE ': (lo|host0)[:@]'; then bed_fail "a link came up at boot without being asked for"; fi

echo "== apt-get remove"
bed_root apt-get remove -y quillmesh > "$BED_WORK/remove.log" 2>&1 ||
  bed_fail "apt-get remove failed: $(tail -n 30 "$BED_WORK/remove.log")"
package_left() { bed_root sh -c 'for p in /proc/[0-9]*; do case "$(readlink $p/exe)" in /usr/lib/quillmesh/*) echo "${p#/proc/}: $(readlink $p/exe)";; esac; done'; }
[ -z "$(package_left)" ] || bed_fail "programs of the package outlived its removal: $(package_left)"
for u in "${units[@]}"; do
  ! unit_is active "$u" active || bed_fail "$u is still active after removal"
done
! answers || bed_fail "something still answers on 127.0.0.1:9876 after removal"
for p in /var/lib/Quillmesh/bed-mark /var/lib/Quillmesh/daemon-auth.token; do
  bed_root test -e "$p" || bed_fail "removal took $p, which only purge takes"
done

echo "== apt-get purge"
bed_root apt-get purge -y quillmesh > "$BED_WORK/purge.log" 2>&1 ||
  bed_fail "apt-get purge failed: $(tail -n 30 "$BED_WORK/purge.log")"
for p in /var/lib/Quillmesh /etc/quillmesh /etc/xdg/autostart/quillmesh-tray.desktop; do
  ! bed_root test -e "$p" || bed_fail "$p is left after purge"
done
echo "PASS in $(($(date +%s) - t0)) s"
