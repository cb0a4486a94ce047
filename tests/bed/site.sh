#!/usr/bin/env bash
# A site reached from the booted desktop and the desktop shared through it:
# the site is a network namespace of the test's own beside the container,
# joined to it by a veth, with a wireguard-go interface and a TigerVNC
# viewer on a display of its own; the test control plane hands out the
# site's peer. A user imports and connects with the installed command line,
# traffic passes, and an administrator's request is answered by sharing the
# console: the user's session, the greeter after a switch to it, then a
# second user's session, each seen by the viewer exactly as its X server
# has it. A reboot brings the service back with the site kept and no tunnel
# until one is asked for.
#   site.sh SOURCE_DIR BED_DIR
set -euo pipefail
src=$1
bed=$2
here=$(dirname "$0")
. "$here/bed.sh"
. "$here/desk.sh"
bed_need ip wireguard-go wg Xvfb xtigervncviewer vncpasswd xdotool import python3 curl

# The link between the container and the site, and the tunnel across it.
link_us=198.18.45.1
link_site=198.18.45.2
tunnel_site=198.19.45.1
tunnel_us=198.19.45.2
wg_port=51820
vnc_port=5900
admin_token=agent-token-1
# The console's X screen (the bed's X server).
screen_w=1024
screen_h=768

t0=$(date +%s)
bed_boot qmsite "$(cat "$bed/root.path")"
# Each stage with the seconds since the start.
stage() { echo "== $* (+$(($(date +%s) - t0)) s)"; }
stage booted

site_ns=qmsite$BED_ID
site_pids=()
wg_if=qmw$BED_ID
site_dir=$BED_WORK/site
mkdir -m 0700 "$site_dir"
# Whatever the site runs ends by pid, then its namespace and the veth go.
stop_site() {
  local p
  for p in "${site_pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${site_pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -f "/var/run/wireguard/$wg_if.sock"
  [ ! -e "/run/netns/$site_ns" ] || ip netns del "$site_ns"
}
bed_on_exit stop_site
in_site() { ip netns exec "$site_ns" "$@"; }
# site_spawn LOG CMD...: a process at the site, its pid kept (ip execs
# the command, so the pid is the command's own).
site_spawn() {
  local log=$1
  shift
  ip netns exec "$site_ns" "$@" >> "$site_dir/$log" 2>&1 < /dev/null &
  site_pids+=($!)
}

# The veth between them. A reboot gives the container a network of its
# own again; the old pair lives on in the network the control plane holds.
join_site() {
  in_site ip link del "qms$BED_ID" 2> /dev/null || true
  ip link add "qmc$BED_ID" type veth peer name "qms$BED_ID" netns "$site_ns"
  ip link set "qmc$BED_ID" netns "$BED_LEADER"
  bed_root ip addr add "$link_us/30" dev "qmc$BED_ID"
  bed_root ip link set "qmc$BED_ID" up
  in_site ip addr add "$link_site/30" dev "qms$BED_ID"
  in_site ip link set "qms$BED_ID" up
}

stage "the site beside the container"
ip netns add "$site_ns"
in_site ip link set lo up
join_site
site_spawn wireguard-go.log env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$wg_if"
bed_until 10 test -S "/var/run/wireguard/$wg_if.sock" || bed_fail "wireguard-go did not start: $(cat "$site_dir/wireguard-go.log")"
(umask 077 && wg genkey > "$site_dir/wg.key")
site_pub=$(wg pubkey < "$site_dir/wg.key")
in_site wg set "$wg_if" private-key "$site_dir/wg.key" listen-port "$wg_port"
in_site ip addr add "$tunnel_site/24" dev "$wg_if"
in_site ip link set "$wg_if" up
# What the site serves through the tunnel: a word only it knows.
mkdir "$site_dir/www"
word=site-$RANDOM$RANDOM
echo "$word" > "$site_dir/www/word"
site_spawn http.log python3 -m http.server --bind "$tunnel_site" --directory "$site_dir/www" 8045

stage "apt-get install"
cp "$bed/quillmesh.deb" "$(bed_path /root/)"
bed_root apt-get install -y /root/quillmesh.deb > "$BED_WORK/install.log" 2>&1 ||
  bed_fail "apt-get install failed: $(tail -n 30 "$BED_WORK/install.log")"

stage "alice signs in"
bed_until 60 session_of greeter || bed_fail "no greeter session: $(bed_root loginctl list-sessions 2>&1)"
display=$(prop "$(sessions greeter)" Display)
sign_in alice pw-alice
bed_until 60 session_of user alice || bed_fail "alice got no user session: $(lightdm_log | tail -n 30)"
alice=$(sessions user alice)
alice_no=$(broker_no "$alice") || bed_fail "the broker has no number for alice's session $alice: $(broker)"
bed_until 60 broker_sees "^id=$alice_no state=Active user=alice .*console=YES$" ||
  bed_fail "the broker does not have alice's session $alice as the console: $(broker)"

stage "alice imports the site and connects"
start_controlplane
control -X POST --data "{\"wg_server_pubkey\": \"$site_pub\", \"wg_endpoint\": \"$link_site:$wg_port\",
  \"wg_address\": \"$tunnel_us/32\", \"wg_allowed_ips\": \"${tunnel_site%.*}.0/24\"}" "http://127.0.0.1:$ctl_port/state" > /dev/null
home=$(bed_root getent passwd alice | cut -d: -f6)
printf '{"version": 1, "server": "https://127.0.0.1:%s", "token": "reg-token-1", "siteName": "Office", "userName": "alice"}\n' \
  "$cp_port" > "$(bed_path "$home/office.qmesh")"
bed_root chown alice: "$home/office.qmesh"
qmesh() { bed_root timeout 120 /bed/in-session alice qmesh "$@"; }
qmesh import "$home/office.qmesh" > "$BED_WORK/import.log" 2>&1 || bed_fail "qmesh import failed: $(cat "$BED_WORK/import.log")"
# The site learns our key from the control plane, as a real one would.
our_pub=$(control "http://127.0.0.1:$ctl_port/requests" | python3 -c 'import json,sys
print([json.loads(r["body"])["pubkey"] for r in json.load(sys.stdin) if r["path"] == "/api/agent/register"][-1])')
[ -n "$our_pub" ] || bed_fail "the import registered no key"
in_site wg set "$wg_if" peer "$our_pub" allowed-ips "$tunnel_us/32"
# Imported, nothing is up until asked.
if bed_root ip -o link show | grep -vE ": (lo|host0|qmc$BED_ID)[:@]"; then bed_fail "a link came up on import alone"; fi
qmesh connect > "$BED_WORK/connect.log" 2>&1 || bed_fail "qmesh connect failed: $(cat "$BED_WORK/connect.log")"

stage "traffic through the tunnel"
fetched() { [ "$(bed_root curl -s --max-time 3 "http://$tunnel_site:8045/word")" = "$word" ]; }
bed_until 60 fetched || bed_fail "the site's page did not come through the tunnel: $(bed_root ip -o addr; cat "$site_dir/wireguard-go.log"; bed_root tail -n 30 /var/lib/Quillmesh/Logs/daemon.log)"
in_site wg show "$wg_if" latest-handshakes | grep -q "^${our_pub}[[:space:]]*[1-9]" || bed_fail "the site saw no handshake"
bed_root ping -c 3 -W 5 -q "$tunnel_site" > "$site_dir/ping.log" || bed_fail "pings to the site did not come back: $(cat "$site_dir/ping.log")"

stage "screen sharing to a viewer at the site"
# The viewer's display, larger than the console's so the picture fits whole.
# shellcheck disable=SC2016
site_spawn xvfb.log sh -c 'exec Xvfb -displayfd 3 -noreset -nolisten tcp -nolisten unix -screen 0 1280x1024x24 3> "$0"' "$site_dir/viewer-display"
has_number() { grep -q '^[0-9][0-9]*$' "$site_dir/viewer-display" 2> /dev/null; }
bed_until 20 has_number || bed_fail "the viewer's display did not start: $(cat "$site_dir/xvfb.log")"
viewer_display=:$(cat "$site_dir/viewer-display")
password=share-45
bed_user alice qmesh screen-share set-password "$password" > /dev/null || bed_fail "alice could not set the sharing password"
printf '%s\n' "$password" | vncpasswd -f > "$site_dir/viewer.passwd"
control -X POST --data "{\"agentToken\": \"$admin_token\", \"requestId\": \"r-1\", \"fromAdminEmail\": \"admin@example.com\"}" "http://127.0.0.1:$ctl_port/session-request" > /dev/null
decision=$(control "http://127.0.0.1:$ctl_port/decisions?count=1&wait_ms=60000")
echo "$decision" | python3 -c 'import json,sys; d=json.load(sys.stdin); b=json.loads(d[0]["body"]) if d else {}
sys.exit(0 if b.get("decision") == "approve" and b.get("requestId") == "r-1" and b.get("password") == sys.argv[1] else 1)' "$password" ||
  bed_fail "the request was not approved with alice's password: $decision"

viewer_pid=
viewer_runs() {
  local s
  [ -n "$viewer_pid" ] && s=$(ps -o stat= -p "$viewer_pid") && [ "${s#Z}" = "$s" ]
}
stop_viewer() {
  [ -n "$viewer_pid" ] || return 0
  kill "$viewer_pid" 2> /dev/null || true
  wait "$viewer_pid" 2> /dev/null || true
  viewer_pid=
}
# A viewer that ends on a refused or lost connection instead of asking;
# lossless updates only, so its pixels compare exactly.
start_viewer() {
  stop_viewer
  site_spawn viewer.log env DISPLAY="$viewer_display" HOME="$site_dir" XDG_CONFIG_HOME="$site_dir/.config" \
    xtigervncviewer -PasswordFile="$site_dir/viewer.passwd" -PreferredEncoding=ZRLE -NoJPEG -AutoSelect=0 \
    -FullColor -Shared -ReconnectOnError=0 -AlertOnFatalError=0 "$tunnel_us::$vnc_port"
  viewer_pid=${site_pids[-1]}
}
vnc_listening() {
  in_site python3 -c 'import socket,sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
sys.exit(0 if s.recv(12).startswith(b"RFB ") else 1)' "$tunnel_us" "$vnc_port" 2> /dev/null
}
# The console's picture as its X server has it, read inside the container
# with that server's authority.
console_picture() {
  rm -f "$site_dir/console.rgb"
  bed_root env DISPLAY="$1" XAUTHORITY="/var/run/lightdm/root/$1" xwd -root -silent > "$site_dir/console.xwd" 2> /dev/null &&
    convert "xwd:$site_dir/console.xwd" -depth 8 "rgb:$site_dir/console.rgb" 2> /dev/null
}
viewer_picture() {
  local w
  w=$(in_site env DISPLAY="$viewer_display" xdotool search --onlyvisible --name ' - TigerVNC$' 2> /dev/null) || return 1
  [ "$(echo "$w" | wc -l)" = 1 ] || return 1
  rm -f "$site_dir/viewer.rgb"
  in_site env DISPLAY="$viewer_display" import -window "$w" -depth 8 "rgb:$site_dir/viewer.rgb" 2> /dev/null
}
same_picture() {
  console_picture "$1" && viewer_picture &&
    [ "$(stat -c %s "$site_dir/console.rgb")" = $((screen_w * screen_h * 3)) ] &&
    cmp -s "$site_dir/console.rgb" "$site_dir/viewer.rgb"
}
# viewer_sees DISPLAY WHAT NAME: the viewer shows that display pixel for pixel;
# a viewer whose connection ended (the console moved) connects again.
viewer_sees() {
  local limit=$(($(date +%s) + 90)) looks=0
  until { viewer_runs || { vnc_listening && start_viewer; }; } && looks=$((looks + 1)) && same_picture "$1"; do
    [ "$(date +%s)" -lt "$limit" ] ||
      bed_fail "the viewer never showed $2 on $1: $(tail -n 5 "$site_dir/viewer.log"; bed_root tail -n 20 /var/lib/Quillmesh/Logs/screenshare-worker.log)"
    sleep 0.2
  done
  cp "$site_dir/console.rgb" "$site_dir/seen-$3.rgb"
  echo "the viewer shows $2 ($1) $(($(date +%s) - t0)) s in, at look $looks"
}
# A colour of each user's own on their desktop, so that no two consoles
# look alike and the viewer is seen to follow each switch.
paint() { bed_user "$1" xsetroot -solid "$2" || bed_fail "$1's desktop could not be painted"; }
bed_until 60 vnc_listening || bed_fail "nothing serves VNC on $tunnel_us:$vnc_port: $(bed_root tail -n 30 /var/lib/Quillmesh/Logs/screenshare-worker.log)"
paint alice '#a03020'
viewer_sees "$(prop "$alice" Display)" "alice's session" alice

stage "a switch to the greeter, then bob"
bed_user alice dm-tool switch-to-greeter
greeter_active() { local a; a=$(active); [ -n "$a" ] && [ "$a" != "$alice" ] && [ "$(prop "$a" Class)" = greeter ]; }
bed_until 60 greeter_active || bed_fail "dm-tool switch-to-greeter made no greeter the active session: $(active)"
display=$(prop "$(active)" Display)
bed_until 60 greeter_window || bed_fail "the greeter shows no window"
viewer_sees "$display" "the greeter" greeter
sign_in bob pw-bob
bed_until 60 session_of user bob || bed_fail "bob got no user session: $(lightdm_log | tail -n 30)"
bob=$(sessions user bob)
bed_until 60 session_active "$bob" || bed_fail "bob's session is not the active one: $(active)"
bed_until 60 bed_user bob true || bed_fail "bob's session has no desktop to run in"
paint bob '#2040a0'
viewer_sees "$(prop "$bob" Display)" "bob's session" bob
stop_viewer
for pair in "alice greeter" "greeter bob" "alice bob"; do
  read -r one other <<< "$pair"
  ! cmp -s "$site_dir/seen-$one.rgb" "$site_dir/seen-$other.rgb" ||
    bed_fail "the consoles of $one and $other look alike: nothing shows the viewer followed"
done

stage "a reboot brings the service back with no tunnel until asked"
bed_reboot
svc_up() { [ "$(bed_root systemctl is-active quillmesh.service)" = active ] && bed_root curl -sk -o /dev/null --max-time 5 https://127.0.0.1:9876/; }
bed_until 60 svc_up || bed_fail "the service is not back after the reboot: $(bed_root systemctl status --no-pager quillmesh.service 2>&1)"
bed_root qmesh connections | grep -q " $tunnel_us/32 " || bed_fail "the reboot lost the site: $(bed_root qmesh connections 2>&1)"
if bed_root ip -o link show | grep -vE ': (lo|host0)[:@]'; then bed_fail "a link came up at boot without being asked for"; fi
join_site
bed_root qmesh connect > "$BED_WORK/connect.log" 2>&1 || bed_fail "qmesh connect after the reboot failed: $(cat "$BED_WORK/connect.log")"
bed_until 60 fetched || bed_fail "the site's page did not come through the tunnel after the reboot"
echo "PASS in $(($(date +%s) - t0)) s"
