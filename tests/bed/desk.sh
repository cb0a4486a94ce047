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
session_active() { [ "$(active)" = "$1" ]; }

# The greeter on DISPLAY ($display), with its X server's authority.
on_greeter() { bed_root env DISPLAY="$display" XAUTHORITY="/var/run/lightdm/root/$display" "$@"; }
greeter_window() { on_greeter xdotool search --onlyvisible --class lightdm-gtk-greeter > /dev/null 2>&1; }
lightdm_log() { bed_root cat /var/log/lightdm/lightdm.log 2> /dev/null; }
# The greeter's own account of its talk with LightDM (allow-debugging in
# setup.sh), in the log of the newest greeter on the seat.
greeter_log() { bed_root cat /var/log/lightdm/seat0-greeter.log 2> /dev/null; }
# greeter_state: the user of the greeter's latest authentication ("(null)"
# while it asks for a name), how many prompts of it the greeter has taken,
# and LightDM's answer to it ("-" while there is none). A prompt is logged
# as it is taken: the entry it goes to has the focus and has been emptied.
greeter_state() {
  greeter_log | awk '
    /Starting authentication for user / { u = $0; sub(/.*Starting authentication for user /, "", u); sub(/\.\.\.$/, "", u); p = 0; r = "-" }
    /Prompt user with / { p++ }
    /Authentication complete for user / { r = $NF }
    END { print (u == "" ? "-" : u), p + 0, (r == "" ? "-" : r) }'
}
# asking: the greeter waits on a prompt of its latest authentication.
asking() {
  local user prompts result
  read -r user prompts result <<< "$(greeter_state)"
  [ "$user" != - ] && [ "$prompts" -gt 0 ] && [ "$result" = - ]
}
answers() { greeter_log | grep -c 'Authentication complete for user ' || true; }
# sign_in USER PASSWORD: typed into the greeter on $display, each part once
# the greeter has taken LightDM's prompt for it. What arrived is read back
# from LightDM's answers: a name that reached it otherwise is typed again, a
# password it refused too; the sign-in fails only when that keeps happening.
sign_in() {
  local user=$1 password=$2 try asked answered code lost=
  bed_until 60 greeter_window || bed_fail "the greeter shows no window"
  for try in 1 2 3 4 5; do
    bed_until 90 asking || bed_fail "the greeter took no prompt from LightDM for $user: $(greeter_log | tail -n 10; lightdm_log | tail -n 20)"
    read -r asked _ _ <<< "$(greeter_state)"
    if [ "$asked" != "$user" ]; then
      # PAM's name prompt is in the name entry; a wrong name went from it
      # to the password entry, and shift+Tab goes back.
      [ "$asked" = "(null)" ] || on_greeter xdotool key shift+Tab
      # It may hold a name already: the one typed replaces it.
      on_greeter xdotool key ctrl+a
      on_greeter xdotool type --delay 20 "$user"
      on_greeter xdotool key Return
      bed_until 90 greeter_moved_on "$asked" ||
        bed_fail "the greeter passed no name on to LightDM after $user was typed at it: $(greeter_log | tail -n 10; lightdm_log | tail -n 20)"
      read -r asked _ _ <<< "$(greeter_state)"
      if [ "$asked" != "$user" ]; then
        lost+="the name arrived as \"$asked\"; "
        bed_log "the greeter passed on the name \"$asked\" for $user: typing it again"
        continue
      fi
    fi
    answered=$(answers)
    on_greeter xdotool type --delay 20 "$password"
    on_greeter xdotool key Return
    bed_until 90 greeter_answered "$answered" ||
      bed_fail "the greeter passed no password on to LightDM after $user's was typed at it: $(greeter_log | tail -n 10; lightdm_log | tail -n 20)"
    code=$(greeter_log | grep 'Authentication complete for user ' | tail -n 1 | awk '{print $NF}')
    [ "$code" != 0 ] || return 0
    lost+="LightDM refused the password typed (return code $code); "
    bed_log "LightDM refused the password typed for $user (return code $code): typing it again"
  done
  bed_fail "$user could not sign in through the greeter in $try tries, the keys typed at it did not arrive as typed: $lost$(lightdm_log | grep -E 'Authentication complete|start authentication' | tail -n 10)"
}
# greeter_moved_on USER: the greeter's latest authentication is of another
# user than USER, and it has taken a prompt of it or had LightDM's answer.
greeter_moved_on() {
  local user prompts result
  read -r user prompts result <<< "$(greeter_state)"
  [ "$user" != "$1" ] && { [ "$prompts" -gt 0 ] || [ "$result" != - ]; }
}
greeter_answered() { [ "$(answers)" -gt "$1" ]; }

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
