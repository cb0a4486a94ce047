# What the groups on the booted desktop do as its people do, sourced after
# bed.sh: logind's sessions, signing in through the greeter, the session
# broker's view, and the test control plane beside the container.

# sessions CLASS [USER]: logind's session ids of that class (and user).
sessions() {
  local id
  for id in $(bed_root loginctl list-sessions --no-legend | awk '{print $1}'); do
    # A session may end while it is looked at.
    [ "$(prop "$id" Class)" = "$1" ] || continue
    [ -z "${2:-}" ] || [ "$(prop "$id" Name)" = "$2" ] || continue
    [ "$(prop "$id" State)" != closing ] || continue
    echo "$id"
  done
}
session_of() { [ -n "$(sessions "$@")" ]; }
prop() { bed_root loginctl show-session "$1" -P "$2" 2> /dev/null; }
active() { bed_root loginctl show-seat seat0 -P ActiveSession; }

# The greeter on DISPLAY ($display), with its X server's authority.
on_greeter() { bed_root env DISPLAY="$display" XAUTHORITY="/var/run/lightdm/root/$display" "$@"; }
greeter_window() { on_greeter xdotool search --onlyvisible --class lightdm-gtk-greeter > /dev/null 2>&1; }
lightdm_log() { bed_root cat /var/log/lightdm/lightdm.log 2> /dev/null; }
prompted() { [ "$(lightdm_log | grep -c 'Prompt greeter with')" -gt "$1" ]; }
# sign_in USER PASSWORD: typed into the greeter on $display.
sign_in() {
  local user=$1 password=$2 before
  bed_until 60 greeter_window || bed_fail "the greeter shows no window"
  before=$(lightdm_log | grep -c 'Prompt greeter with' || true)
  on_greeter xdotool type --delay 20 "$user"
  on_greeter xdotool key Return
  # The password is typed once LightDM has asked for it.
  bed_until 30 prompted "$before" || bed_fail "LightDM asked for no password for $user: $(lightdm_log | tail -n 20)"
  on_greeter xdotool type --delay 20 "$password"
  on_greeter xdotool key Return
}

broker() { bed_root /usr/lib/quillmesh/qmesh-sessionctl list 2> /dev/null; }
broker_sees() { broker | grep -Eq "$1"; }
# broker_no SESSION: the broker's number for a logind session, as a process
# in it is told. A number of logind's is kept; logind in a container without
# audit sessions (Debian 13's) names sessions c1, c2..., which get numbers of
# the broker's own.
broker_no() {
  local leader no limit=$(($(date +%s) + 30))
  leader=$(prop "$1" Leader)
  until no=$(bed_root /usr/lib/quillmesh/qmesh-sessionctl session-of "$leader" 2> /dev/null) && [ "${no:-0}" != 0 ]; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
  case $1 in *[!0-9]*) ;; *) [ "$no" = "$1" ] || return 1 ;; esac
  echo "$no"
}

# The test control plane, on the container's loopback; the container trusts
# its authority through the system store. Sets cp_dir, cp_port, ctl_port.
start_controlplane() {
  cp_dir=$BED_WORK/cp
  mkdir "$cp_dir"
  nsenter -t "$BED_LEADER" -n python3 "$src/tests/fakes/controlplane.py" --dir "$cp_dir" > "$BED_WORK/controlplane.log" 2>&1 &
  cp_pid=$!
  bed_on_exit stop_controlplane
  bed_until 60 test -f "$cp_dir/ready.json" || bed_fail "the test control plane did not start: $(cat "$BED_WORK/controlplane.log")"
  cp_port=$(controlplane_ready https_port)
  ctl_port=$(controlplane_ready control_port)
  cp "$cp_dir/ca.pem" "$(bed_path /usr/local/share/ca-certificates/bed-controlplane.crt)"
  # What update-ca-certificates does for one more authority, which it takes
  # half a minute here to do by rebuilding the whole store: the bundle and
  # the hashed name.
  cat "$cp_dir/ca.pem" >> "$(bed_path /etc/ssl/certs/ca-certificates.crt)"
  ln -s /usr/local/share/ca-certificates/bed-controlplane.crt "$(bed_path /etc/ssl/certs/bed-controlplane.pem)"
  ln -s bed-controlplane.pem "$(bed_path "/etc/ssl/certs/$(openssl x509 -hash -noout -in "$cp_dir/ca.pem").0")"
}
stop_controlplane() { kill "$cp_pid" 2> /dev/null && wait "$cp_pid" 2> /dev/null; }
controlplane_ready() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$cp_dir/ready.json" "$1"; }
# control [CURL ARGS...] URL: the control plane's test interface
# (http://127.0.0.1:$ctl_port/...).
control() { nsenter -t "$BED_LEADER" -n curl -sS --max-time 90 "$@"; }
