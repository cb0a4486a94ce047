#!/usr/bin/env bash
# The package as a person meets it on a booted desktop: logind and LightDM
# run the greeter; the session broker follows the real logind; a user signs
# in through the greeter and the tray starts in their session with the
# session's own environment; a link and a file she opens enrol the device;
# she answers an administrator's requests in her approval box; the service
# sees her session locked and unlocked; she returns to her session through
# the greeter; an upgrade with the user signed in leaves a tray of the new
# program; apt-get remove ends every tray and leaves the rest of the session
# alone.
#   desktop.sh SOURCE_DIR BED_DIR
set -euo pipefail
src=$1
bed=$2
. "$(dirname "$0")/bed.sh"
. "$(dirname "$0")/desk.sh"

t0=$(date +%s)
bed_boot qmdesk "$(cat "$bed/root.path")"
echo "== booted in $(($(date +%s) - t0)) s"

echo "== the greeter is a logind session"
bed_until 60 session_of greeter || bed_fail "no greeter session: $(bed_root loginctl list-sessions 2>&1; bed_root journalctl -u lightdm --no-pager | tail -n 30)"
greeter=$(sessions greeter)
[ "$(prop "$greeter" Type)" = x11 ] || bed_fail "the greeter's session is not of type x11"
[ "$(prop "$greeter" Seat)" = seat0 ] || bed_fail "the greeter is not on seat0"
display=$(prop "$greeter" Display)
[ -n "$display" ] || bed_fail "the greeter's session names no display"
[ "$(bed_root loginctl show-seat seat0 -P ActiveSession)" = "$greeter" ] || bed_fail "the greeter is not the active session"

echo "== apt-get install"
cp "$bed/quillmesh.deb" "$bed/quillmesh-newer.deb" "$(bed_path /root/)"
bed_root apt-get install -y /root/quillmesh.deb > "$BED_WORK/install.log" 2>&1 ||
  bed_fail "apt-get install failed: $(tail -n 30 "$BED_WORK/install.log")"

echo "== signing in through the greeter"
t1=$(date +%s)
sign_in alice pw-alice
bed_until 60 session_of user alice || bed_fail "alice got no user session: $(lightdm_log | tail -n 30)"
alice=$(sessions user alice)
alice_no=$(broker_no "$alice") || bed_fail "the broker has no number for alice's session $alice: $(broker)"
[ "$(prop "$alice" Type)" = x11 ] || bed_fail "alice's session is not of type x11"
alice_active() { [ "$(active)" = "$alice" ]; }
bed_until 60 alice_active || bed_fail "alice's session is not the active one: $(active)"

echo "== the session broker follows logind"
bed_until 60 broker_sees "^id=$alice_no state=Active user=alice .*console=YES$" ||
  bed_fail "the broker does not have alice's session $alice as the console: $(broker)"

echo "== the tray in alice's session"
# pid_of_tray USER: the user's tray, running the installed program.
tray_of() {
  bed_root sh -c 'for p in /proc/[0-9]*; do
      [ "$(stat -c %U $p 2>/dev/null)" = "$1" ] || continue
      [ "$(tr "\0" " " < $p/cmdline 2>/dev/null)" = "/usr/lib/quillmesh/qmesh tray " ] && echo "${p#/proc/}"
    done; true' sh "$1"
}
has_tray() { [ -n "$(tray_of "$1")" ]; }
bed_until 60 has_tray alice || bed_fail "no tray runs for alice: $(bed_root journalctl --no-pager | grep -i quillmesh | tail -n 20)"
echo "tray up $(($(date +%s) - t1)) s after the password was typed"
tray=$(tray_of alice)
[ "$(bed_root readlink "/proc/$tray/exe")" = /usr/lib/quillmesh/qmesh ] || bed_fail "the tray does not run the installed program"
bed_root grep -q "session-$alice.scope" "/proc/$tray/cgroup" || bed_fail "the tray is not in alice's session: $(bed_root cat "/proc/$tray/cgroup")"
# Its environment is the session's, with the data folder the launcher adds.
wm=$(bed_root pgrep -u alice -x openbox)
env_of() { bed_root cat "/proc/$1/environ" | tr '\0' '\n' | grep -v '^DESKTOP_STARTUP_ID=' | sort; }
extra=$(comm -23 <(env_of "$tray") <(env_of "$wm"))
[ "$extra" = "PROGRAMDATA=/var/lib" ] || bed_fail "the tray's environment is not the session's plus PROGRAMDATA: $extra"
missing=$(comm -13 <(env_of "$tray") <(env_of "$wm"))
[ -z "$missing" ] || bed_fail "the tray lacks the session's $missing"
for v in DISPLAY XDG_RUNTIME_DIR XDG_SESSION_ID; do
  env_of "$tray" | grep -q "^$v=" || bed_fail "the session gave the tray no $v"
done
bed_root grep -qs '\[tray\] icon registered' /var/lib/Quillmesh/Logs/tray.log ||
  bed_until 60 bed_root grep -qs '\[tray\] icon registered' /var/lib/Quillmesh/Logs/tray.log ||
  bed_fail "the tray registered no icon"

echo "== the tray's menu and its windows, as alice uses them"
x() { bed_user alice xdotool "$@"; }
visible() { [ -n "$(x search --onlyvisible "$@" 2> /dev/null)" ]; }
gone() { ! visible "$@"; }
# The icon in the tray host, and the menu it pops up.
icon=$(x search --class '^quillmesh$' | head -n 1)
[ -n "$icon" ] || bed_fail "the tray's icon is not in the tray host: $(x search --class . getwindowname %@ 2>&1)"
open_menu() {
  local try
  for try in 1 2 3; do
    x mousemove --window "$icon" 12 11 click 1
    bed_until 10 visible --classname '^qmesh$' && return 0
  done
  bed_fail "the tray's menu did not open"
}
tray_log() { bed_root cat /var/lib/Quillmesh/Logs/tray.log; }
logged() { tray_log | grep -qF "$1"; }
# Each item: the keys that reach it from the menu's last item up, its
# window, how a person closes that, what the tray logs of the click.
items=(
  "About Quillmesh|Up Up Return|^About Quillmesh$|key Return|About"
  "Manage Connections|Up Up Up Return|^Quillmesh - Manage Connections$|close|Manage Connections"
  "Set password…|Up Up Up Up Right Up Return|^Quillmesh Screen Sharing$|key Escape|Set password"
)
for row in "${items[@]}"; do
  IFS='|' read -r item keys title closing click <<< "$row"
  open_menu
  # shellcheck disable=SC2086
  x key --delay 50 $keys
  bed_until 60 visible --name "$title" ||
    bed_fail "\"$item\" opened no window: $(tray_log | grep -v pollTrayActions | tail -n 5)"
  logged "[tray] click: $click" || bed_fail "the tray logged no click on \"$item\""
  w=$(x search --onlyvisible --name "$title" | head -n 1)
  if [ "$closing" = close ]; then
    x windowclose "$w"
  else
    # shellcheck disable=SC2086
    x windowactivate --sync "$w" $closing
  fi
  bed_until 60 gone --name "$title" || bed_fail "the window of \"$item\" did not close"
done
# What the windows staged lies in alice's own runtime folder.
for f in Quillmesh-Manage.ps1 Quillmesh-SetPassword.ps1; do
  [ "$(bed_root stat -c '%U %a' "/run/user/$(bed_root id -u alice)/$f")" = "alice 600" ] ||
    bed_fail "$f is not alice's own in her runtime folder"
done
if tray_log | grep -q 'permission denied'; then bed_fail "the tray met a folder it cannot write: $(tray_log | grep 'permission denied')"; fi

echo "== a link and a file opened by alice reach the control plane"
start_controlplane
control -X POST --data '{"register_tokens": {"link-token": "user", "file-token": "user"}}' "http://127.0.0.1:$ctl_port/state" > /dev/null
registered() {
  control "http://127.0.0.1:$ctl_port/requests" | python3 -c 'import json,sys; t=sys.argv[1]
sys.exit(0 if any(r["path"] == "/api/agent/register" and json.loads(r["body"]).get("token") == t for r in json.load(sys.stdin)) else 1)' "$1"
}
server=https://127.0.0.1:$cp_port
# An enrolment file alice keeps in her home, of the type the package gives it.
file=/home/alice/Office.qmesh
bed_user alice sh -c 'printf "%s\n" "$1" > "$2"' sh \
  "{\"version\": 1, \"server\": \"$server\", \"token\": \"file-token\", \"siteName\": \"Office\", \"userName\": \"alice\"}" "$file"
type=$(bed_user alice xdg-mime query filetype "$file")
[ "$type" = application/x-quillmesh-enrolment ] || bed_fail ".qmesh files have no type of their own in alice's session: $type"
# Each as the user's desktop runs a handler: in the session, waited for.
for row in "link-token|quillmesh://import/link-token?server=$server" "file-token|$file"; do
  IFS='|' read -r token target <<< "$row"
  timeout 120 nsenter -t "$BED_LEADER" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bed/in-session alice xdg-open "$target" \
    > "$BED_WORK/xdg-open.log" 2>&1 || bed_fail "xdg-open $target failed: $(cat "$BED_WORK/xdg-open.log")"
  bed_until 60 registered "$token" || bed_fail "xdg-open $target reached no registration: $(cat "$BED_WORK/xdg-open.log")"
done
[ -n "$(bed_root ls /var/lib/Quillmesh/tunnels)" ] || bed_fail "no site connection was stored"

echo "== an administrator's requests, answered in alice's approval box"
# The site connected, its agent waits for requests; every request is asked.
bed_root qmesh screen-share set --require-approval=true > "$BED_WORK/approval.log" 2>&1 ||
  bed_fail "require-approval could not be set: $(cat "$BED_WORK/approval.log")"
bed_user alice qmesh connect > "$BED_WORK/connect.log" 2>&1 || bed_fail "qmesh connect failed: $(cat "$BED_WORK/connect.log")"
polled() {
  control "http://127.0.0.1:$ctl_port/requests" |
    python3 -c 'import json,sys; sys.exit(0 if any(r["path"] == "/api/agent/wait-for-session-request" for r in json.load(sys.stdin)) else 1)'
}
bed_until 60 polled || bed_fail "the connected site's agent waits for no request: $(bed_root tail -n 20 /var/lib/Quillmesh/Logs/daemon.log)"
# decision_of ID: every answer the control plane got to that request.
decision_of() {
  control "http://127.0.0.1:$ctl_port/decisions" | python3 -c 'import json,sys
print(*[b["decision"] for b in (json.loads(r["body"]) for r in json.load(sys.stdin)) if b.get("requestId") == sys.argv[1]])' "$1"
}
answered() { [ -n "$(decision_of "$1")" ]; }
agent_token=$(control "http://127.0.0.1:$ctl_port/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["agent_token"])')
box='^Quillmesh - Screen Share Request$'
# Each: the request, the keys alice answers its box with, the answer the
# control plane gets. The denial first: an approval opens a while in which
# requests are let in without asking.
for row in "r-deny|alt+n|deny" "r-approve|alt+y|approve"; do
  IFS='|' read -r rid keys decision <<< "$row"
  control -X POST --data "{\"agentToken\": \"$agent_token\", \"requestId\": \"$rid\", \"fromAdminEmail\": \"admin@example.com\"}" \
    "http://127.0.0.1:$ctl_port/session-request" > /dev/null
  bed_until 60 visible --name "$box" || bed_fail "no approval box for $rid in alice's session: $(tray_log | grep -v pollTrayActions | tail -n 5)"
  # A key that reaches the box before it takes the focus is pressed again,
  # well inside the time the box waits.
  for try in 1 2 3; do
    w=$(x search --onlyvisible --name "$box" | head -n 1)
    # It may have closed since it was looked for.
    [ -z "$w" ] || x windowactivate --sync "$w" key "$keys" 2> /dev/null || true
    bed_until 5 gone --name "$box" && break
  done
  gone --name "$box" || bed_fail "the approval box for $rid did not close on $keys"
  bed_until 60 answered "$rid" || bed_fail "alice's answer to $rid reached no control plane: $(bed_root grep screenshare-signal /var/lib/Quillmesh/Logs/daemon.log | tail -n 5)"
  [ "$(decision_of "$rid")" = "$decision" ] || bed_fail "alice answered $rid with $keys, the control plane got: $(decision_of "$rid")"
done
# Neither the box nor the service answered for alice when she took too long.
timed_out=$( (tray_log; bed_root cat /var/lib/Quillmesh/Logs/daemon.log) | grep 'prompt timed out' || true)
[ -z "$timed_out" ] || bed_fail "an approval was answered by the time limit, not by alice: $timed_out"

echo "== alice's session locked and unlocked, as the supervisor sees it"
greeter_active() { local a; a=$(active); [ -n "$a" ] && [ "$a" != "$alice" ] && [ "$(prop "$a" Class)" = greeter ]; }
# What the service logged, and what LightDM did, after a line count of each.
svc_log() { bed_root cat /var/lib/Quillmesh/Logs/daemon.log; }
svc_after() { svc_log | tail -n +"$(($1 + 1))" | grep -qE "$2"; }
lightdm_after() { lightdm_log | tail -n +"$(($1 + 1))" | grep -qF "$2"; }
# sign_in_again USER PASSWORD: back to the user's own session through the
# greeter in front; LightDM ends that greeter's display and starts no other.
sign_in_again() {
  local user=$1 password=$2 session mark
  session=$(sessions user "$user")
  display=$(prop "$(active)" Display)
  mark=$(lightdm_log | wc -l)
  sign_in "$user" "$password"
  bed_until 60 lightdm_after "$mark" "Seat seat0: Display server stopped" ||
    bed_fail "the greeter's display stayed after $user signed in again: $(lightdm_log | tail -n +"$mark" | tail -n 20)"
  if lightdm_after "$mark" "starting greeter"; then bed_fail "LightDM started a greeter in place of $user's session: $(lightdm_log | tail -n 5)"; fi
  bed_until 60 session_active "$session" || bed_fail "$user's session $session is not in front after signing in again: $(active)"
  [ "$(sessions user "$user")" = "$session" ] || bed_fail "$user got another session: $(sessions user "$user")"
}
lock_loginctl() { bed_root loginctl lock-session "$alice"; }
unlock_loginctl() { bed_root loginctl unlock-session "$alice"; }
# The display manager's lock puts a greeter in front, which alice unlocks.
lock_dm_tool() {
  bed_user alice dm-tool lock
  bed_until 60 greeter_active || bed_fail "dm-tool lock put no greeter in front: $(active)"
}
unlock_dm_tool() { sign_in_again alice pw-alice; }
for way in loginctl dm_tool; do
  for step in lock:7 unlock:8; do
    mark=$(svc_log | wc -l)
    "${step%:*}_$way"
    bed_until 60 svc_after "$mark" "\[supervisor\] session change: event=${step#*:} session=$alice_no\$" ||
      bed_fail "the supervisor saw no ${step%:*} of alice's session by ${way/_/-}: $(svc_log | tail -n +"$((mark + 1))" | grep 'session change')"
  done
  bed_until 60 alice_active || bed_fail "alice's session is not in front after the unlock by ${way/_/-}: $(active)"
  bed_until 60 broker_sees "^id=$alice_no state=Active user=alice .*console=YES$" ||
    bed_fail "the broker does not have alice's session as the console after the unlock by ${way/_/-}: $(broker)"
done

echo "== a switch to the greeter, and a second user"
bed_user alice dm-tool switch-to-greeter
bed_until 60 greeter_active || bed_fail "dm-tool switch-to-greeter made no greeter the active session: $(active)"
greeter=$(active)
# logind names greeters c1, c2...: the broker's sign-in screen has a number of its own.
bed_until 60 broker_sees "^id=[0-9]+ state=Connected user=- station=Console input=Winlogon console=YES$" ||
  bed_fail "the broker's console did not follow to the greeter $greeter: $(broker)"
bed_until 60 broker_sees "^id=$alice_no state=Disconnected user=alice .*console=NO$" || bed_fail "the broker does not show alice's session in the background: $(broker)"
display=$(prop "$greeter" Display)
sign_in bob pw-bob
bed_until 60 session_of user bob || bed_fail "bob got no user session: $(lightdm_log | tail -n 30)"
bob=$(sessions user bob)
bob_no=$(broker_no "$bob") || bed_fail "the broker has no number for bob's session $bob: $(broker)"
bed_until 60 session_active "$bob" || bed_fail "bob's session is not the active one: $(active)"
bed_until 60 broker_sees "^id=$bob_no state=Active user=bob .*console=YES$" ||
  bed_fail "the broker's console did not follow to bob's session $bob: $(broker)"
bed_until 60 broker_sees "^id=$alice_no state=Disconnected user=alice .*console=NO$" || bed_fail "the broker lost alice's session in the background: $(broker)"
bed_until 60 has_tray bob || bed_fail "no tray runs for bob"
session_of user alice || bed_fail "alice's session ended when bob signed in"

echo "== back to alice's session through the greeter"
bed_user bob dm-tool switch-to-greeter
bed_until 60 greeter_active || bed_fail "dm-tool switch-to-greeter from bob made no greeter the active session: $(active)"
sign_in_again alice pw-alice
bed_until 60 broker_sees "^id=$alice_no state=Active user=alice .*console=YES$" ||
  bed_fail "the broker's console did not follow back to alice's session: $(broker)"
bed_until 60 broker_sees "^id=$bob_no state=Disconnected user=bob .*console=NO$" || bed_fail "the broker does not show bob's session in the background: $(broker)"

echo "== an upgrade with alice and bob signed in"
keep_wm=$wm
trayer=$(bed_root pgrep -u alice -x trayer) || bed_fail "alice's session has no tray host"
bob_tray=$(tray_of bob)
bed_root apt-get install -y /root/quillmesh-newer.deb > "$BED_WORK/upgrade.log" 2>&1 ||
  bed_fail "the upgrade failed: $(tail -n 30 "$BED_WORK/upgrade.log")"
new_tray() {
  local t
  t=$(tray_of "$1")
  [ -n "$t" ] && [ "$t" != "$2" ] && [ "$(bed_root readlink "/proc/$t/exe")" = /usr/lib/quillmesh/qmesh ]
}
! bed_root test -e "/proc/$tray" || bed_fail "alice's old tray outlived the upgrade"
! bed_root test -e "/proc/$bob_tray" || bed_fail "bob's old tray outlived the upgrade"
for who in "alice $alice $tray" "bob $bob $bob_tray"; do
  read -r user session old <<< "$who"
  bed_until 60 new_tray "$user" "$old" || bed_fail "no tray of the new program runs for $user after the upgrade: $(tray_of "$user")"
  t=$(tray_of "$user")
  [ "$(echo "$t" | wc -w)" = 1 ] || bed_fail "$user has more than one tray: $t"
  bed_root grep -q "session-$session.scope" "/proc/$t/cgroup" || bed_fail "$user's new tray is not in their session"
  w=$(bed_root pgrep -u "$user" -x openbox)
  extra=$(comm -23 <(env_of "$t") <(env_of "$w"))
  [ "$extra" = "PROGRAMDATA=/var/lib" ] || bed_fail "$user's new tray's environment is not the session's: $extra"
done

echo "== apt-get remove"
front=$(active)
bed_root apt-get remove -y quillmesh > "$BED_WORK/remove.log" 2>&1 ||
  bed_fail "apt-get remove failed: $(tail -n 30 "$BED_WORK/remove.log")"
left=$(bed_root sh -c 'for p in /proc/[0-9]*; do case "$(readlink $p/exe)" in /usr/lib/quillmesh/*) echo "${p#/proc/} $(tr "\0" " " < $p/cmdline)";; esac; done')
[ -z "$left" ] || bed_fail "the package's programs outlived its removal: $left"
for p in "$keep_wm" "$trayer"; do
  bed_root test -e "/proc/$p" || bed_fail "removal ended $p of alice's session"
done
[ "$(active)" = "$front" ] || bed_fail "removal changed the active session"
echo "PASS in $(($(date +%s) - t0)) s"
