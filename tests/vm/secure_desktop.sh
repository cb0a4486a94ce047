#!/usr/bin/env bash
# The secure desktop of a real GNOME on Wayland with GDM, shared through the
# installed package: one boot of the test machine (build-image.sh) under
# QEMU, our package installed in it, a WireGuard site in a network namespace
# inside it, the test control plane on this machine's loopback (reached from
# the machine through QEMU's forward, and only that), and a TigerVNC viewer
# here reaching the worker through the site's tunnel. The viewer sees GDM's
# greeter pixel for pixel as QEMU's own image of the screen, and the
# password typed into the viewer signs alice in; her session is seen through
# GNOME's own capture; locked, the lock screen is seen as QEMU shows it and
# the password typed into the viewer unlocks it, after which the session is
# seen through GNOME's capture again on the same connection, with the one
# request and the same worker. Prints each stage's time.
#   secure_desktop.sh SOURCE_DIR BUILD_DIR DEB [RELEASE]   (RELEASE: bookworm)
set -euo pipefail
src=$1
build=$2
deb=$3
release=${4:-bookworm}
here=$src/tests/vm
. "$src/tests/bed/common.sh"
bed_need qemu-system-x86_64 qemu-img ssh scp python3 curl openssl Xvfb xtigervncviewer vncpasswd xdotool import
[ -f "$deb" ] || { echo "FAIL: no package at $deb: none was built for $release" >&2; exit 1; }

image=$(bash "$here/build-image.sh" --release "$release")
work=$(mktemp -d "${TMPDIR:-/tmp}/qmesh-vm-secure.XXXXXX")
state=$work/vm
pids=()
t0=$(date +%s)
stage() { echo "== $* (+$(($(date +%s) - t0)) s)"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Whatever ran here stops by its pid; the machine goes with everything in it.
cleanup() {
  local status=$? p
  if [ "$status" != 0 ] && [ -f "$state/vm.json" ]; then
    echo "--- the machine's service and worker logs" >&2
    vm ssh 'tail -n 40 /var/lib/Quillmesh/Logs/daemon.log; tail -n 60 /var/lib/Quillmesh/Logs/screenshare-worker.log;
      tail -n 30 /var/lib/Quillmesh/Logs/screenshare-helper.log; loginctl list-sessions --no-legend' >&2 2> /dev/null || true
    mkdir -p /tmp/qmesh-vm-failed
    cp "$work"/*.ppm /tmp/qmesh-vm-failed/ 2> /dev/null || true
    echo "pictures of the last looks: /tmp/qmesh-vm-failed" >&2
  fi
  python3 "$here/vmctl.py" stop "$state" || true
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
vm() { python3 "$here/vmctl.py" "$1" "$state" "${@:2}"; }
in_vm() { vm ssh "$@"; }
# until_true SECONDS CMD...: every second until CMD succeeds.
until_true() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 1
  done
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Inside the machine: the site's link, its tunnel, and where the viewer's
# connections and the control plane's come in.
link_us=198.18.47.1
link_site=198.18.47.2
tunnel_site=198.19.47.1
tunnel_us=198.19.47.2
wg_port=51820
vnc_port=5900
cp_in_vm=8443
password=quill-mesh-47
share_password=share-47

stage "the test control plane"
mkdir "$work/cp"
python3 "$src/tests/fakes/controlplane.py" --dir "$work/cp" > "$work/controlplane.log" 2>&1 &
pids+=($!)
until_true 60 test -f "$work/cp/ready.json" || fail "the control plane did not start: $(cat "$work/controlplane.log")"
ready() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/cp/ready.json" "$1"; }
cp_port=$(ready https_port)
ctl_port=$(ready control_port)
control() { curl -sS --max-time 90 "$@"; }

stage "booting the machine"
viewer_port=$(free_port)
# The machine's only ways out: ssh and the viewer's port in, the control
# plane's port out (a relay per connection).
vm start "$image" "hostfwd=tcp:127.0.0.1:$viewer_port-:5901" \
  "guestfwd=tcp:10.0.2.100:443-cmd:python3 $here/relay.py stdio tcp:127.0.0.1:$cp_port" > /dev/null
vm wait gdm 1500
for f in "$deb:/root/quillmesh.deb" "$here/relay.py:/root/relay.py" "$work/cp/ca.pem:/root/qmesh-test-ca.pem"; do
  vm put "${f%%:*}" "${f#*:}"
done
# Built here: on another release it takes the libraries of this one along.
vm put-program "$build/bin/qmesh-kms-probe" /usr/local/bin/qmesh-kms-probe
stage "greeter session"
greeter_up() {
  in_vm 'for s in $(loginctl list-sessions --no-legend | awk "{print \$1}"); do
    [ "$(loginctl show-session "$s" -P Class)" = greeter ] && exit 0; done; exit 1'
}
until_true 900 greeter_up || fail "GDM started no greeter"

stage "installing the package"
# The control plane's authority joins the system store as update-ca-certificates
# would add it (which takes minutes here).
hash=$(openssl x509 -hash -noout -in "$work/cp/ca.pem")
in_vm "set -e; mkdir -p /usr/local/share/ca-certificates /etc/ssl/certs
  cp /root/qmesh-test-ca.pem /usr/local/share/ca-certificates/qmesh-test.crt
  cat /root/qmesh-test-ca.pem >> /etc/ssl/certs/ca-certificates.crt
  ln -sf /usr/local/share/ca-certificates/qmesh-test.crt /etc/ssl/certs/$hash.0" || fail "the authority could not be added"
in_vm "dpkg -i /root/quillmesh.deb" > "$work/install.log" 2>&1 || fail "dpkg -i failed: $(tail -n 30 "$work/install.log")"
until_true 120 in_vm 'systemctl is-active -q quillmesh.service && systemctl is-active -q quillmesh-sessiond.service' ||
  fail "the service did not start: $(in_vm 'systemctl status --no-pager quillmesh.service quillmesh-sessiond.service' 2>&1)"
in_vm "systemd-run -q --unit qmesh-test-cp python3 /root/relay.py tcp:127.0.0.1:$cp_in_vm tcp:10.0.2.100:443"

stage "the site and its tunnel"
site_pub=$(in_vm "set -e; ip netns add site; ip -n site link set lo up
  ip link add qmc type veth peer name qms netns site
  ip addr add $link_us/30 dev qmc; ip link set qmc up
  ip -n site addr add $link_site/30 dev qms; ip -n site link set qms up
  ip -n site link add wg0 type wireguard
  umask 077; wg genkey > /root/site.key
  ip netns exec site wg set wg0 private-key /root/site.key listen-port $wg_port
  ip -n site addr add $tunnel_site/24 dev wg0; ip -n site link set wg0 up
  wg pubkey < /root/site.key") || fail "the site could not be set up"
control -X POST --data "{\"wg_server_pubkey\": \"$site_pub\", \"wg_endpoint\": \"$link_site:$wg_port\",
  \"wg_address\": \"$tunnel_us/32\", \"wg_allowed_ips\": \"${tunnel_site%.*}.0/24\"}" "http://127.0.0.1:$ctl_port/state" > /dev/null
printf '{"version": 1, "server": "https://127.0.0.1:%s", "token": "reg-token-1", "siteName": "Office", "userName": "alice"}\n' \
  "$cp_in_vm" > "$work/office.qmesh"
vm put "$work/office.qmesh" /root/office.qmesh
in_vm timeout 120 qmesh import /root/office.qmesh > "$work/import.log" 2>&1 || fail "qmesh import failed: $(cat "$work/import.log")"
our_pub=$(control "http://127.0.0.1:$ctl_port/requests" | python3 -c 'import json,sys
print([json.loads(r["body"])["pubkey"] for r in json.load(sys.stdin) if r["path"] == "/api/agent/register"][-1])')
in_vm "ip netns exec site wg set wg0 peer $our_pub allowed-ips $tunnel_us/32"
in_vm timeout 120 qmesh connect > "$work/connect.log" 2>&1 || fail "qmesh connect failed: $(cat "$work/connect.log")"
# The site's own kernel refusing a connection is an answer through the tunnel.
site_answers() { in_vm "timeout 5 bash -c 'exec 3<>/dev/tcp/$tunnel_site/9' 2>&1 | grep -q refused"; }
until_true 60 site_answers || fail "no answer from the site through the tunnel: $(in_vm ip -o addr)"

stage "screen sharing to a viewer at the site"
in_vm "qmesh screen-share set-password $share_password" > /dev/null || fail "the sharing password could not be set"
# The viewer's way in: this machine's port to 5901 inside, then across into
# the site's namespace and through its tunnel to the worker.
in_vm "systemd-run -q --unit qmesh-test-vnc-in python3 /root/relay.py tcp:0.0.0.0:5901 unix:/run/qmesh-test-vnc.sock
  systemd-run -q --unit qmesh-test-vnc-site ip netns exec site python3 /root/relay.py unix:/run/qmesh-test-vnc.sock tcp:$tunnel_us:$vnc_port"
control -X POST --data '{"agentToken": "agent-token-1", "requestId": "r-1", "fromAdminEmail": "admin@example.com"}' \
  "http://127.0.0.1:$ctl_port/session-request" > /dev/null
decisions() { control "http://127.0.0.1:$ctl_port/decisions?count=${1:-0}&wait_ms=${2:-0}"; }
decisions 1 600000 | python3 -c 'import json,sys; d=json.load(sys.stdin); b=json.loads(d[0]["body"]) if d else {}
sys.exit(0 if b.get("decision") == "approve" and b.get("password") == sys.argv[1] else 1)' "$share_password" ||
  fail "the request was not approved with the sharing password: $(decisions)"

# The viewer's display, larger than the machine's screen so its picture fits whole.
# shellcheck disable=SC2016
sh -c 'exec Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1400x1000x24 3> "$0"' "$work/viewer-display" > "$work/xvfb.log" 2>&1 &
pids+=($!)
until_true 20 grep -q '^[0-9][0-9]*$' "$work/viewer-display" || fail "the viewer's display did not start"
export DISPLAY=:$(cat "$work/viewer-display")
# Out of the viewer's window: the machine's pointer stays where it is.
xdotool mousemove 1390 990
printf '%s\n' "$share_password" | vncpasswd -f > "$work/viewer.passwd"
viewer_pid=
viewer_runs() {
  local s
  [ -n "$viewer_pid" ] && s=$(ps -o stat= -p "$viewer_pid") && [ "${s#Z}" = "$s" ]
}
# A viewer that ends on a lost connection instead of asking; lossless
# updates only, so its pixels compare exactly.
start_viewer() {
  [ -z "$viewer_pid" ] || { kill "$viewer_pid" 2> /dev/null || true; wait "$viewer_pid" 2> /dev/null || true; }
  HOME=$work XDG_CONFIG_HOME=$work/.config xtigervncviewer -PasswordFile="$work/viewer.passwd" -PreferredEncoding=ZRLE \
    -NoJPEG -AutoSelect=0 -FullColor -Shared -ReconnectOnError=0 -AlertOnFatalError=0 "127.0.0.1::$viewer_port" \
    >> "$work/viewer.log" 2>&1 < /dev/null &
  viewer_pid=$!
  pids+=("$viewer_pid")
  connections=$((connections + 1))
}
connections=0
vnc_listening() {
  in_vm "ip netns exec site python3 -c 'import socket,sys
s = socket.create_connection((\"$tunnel_us\", $vnc_port), timeout=5)
sys.exit(0 if s.recv(12).startswith(b\"RFB \") else 1)'" 2> /dev/null
}
viewer_window() { xdotool search --onlyvisible --name ' - TigerVNC$' 2> /dev/null | head -n 1; }
# The viewer's window against QEMU's image of the screen with the pointer
# the kernel shows on its own plane (the helper draws it into the picture;
# GNOME's capture sends none on a still pointer).
same_as_machine() {
  local w
  w=$(viewer_window) && [ -n "$w" ] || return 1
  import -window "$w" -depth 8 "ppm:$work/viewer.ppm" 2> /dev/null || return 1
  vm screendump "$work/machine.ppm"
  if [ "${1:-}" = cursor ]; then
    in_vm qmesh-kms-probe read /tmp/probe.ppm /tmp/cursor > /dev/null 2>&1 && in_vm cat /tmp/cursor > "$work/cursor" || return 1
    python3 "$here/ppm_diff.py" "$work/viewer.ppm" "$work/machine.ppm" "$work/cursor" > "$work/diff.txt"
  else
    python3 "$here/ppm_diff.py" "$work/viewer.ppm" "$work/machine.ppm" > "$work/diff.txt"
  fi
}
# viewer_sees WHAT [cursor] [reconnect]: the viewer shows the machine's
# screen exactly (a clock or a caret may change it between two looks); a
# viewer whose connection ended connects again only where that is allowed.
viewer_sees() {
  local what=$1 cursor=${2:-} reconnect=${3:-} limit=$(($(date +%s) + 600)) looks=0
  until {
    viewer_runs || { [ "$reconnect" = reconnect ] && vnc_listening && start_viewer && sleep 2; }
  } && looks=$((looks + 1)) && same_as_machine "$cursor"; do
    viewer_runs || [ "$reconnect" = reconnect ] || fail "the viewer's connection ended while it showed $what: $(tail -n 5 "$work/viewer.log")"
    [ "$(date +%s)" -lt "$limit" ] || fail "the viewer never showed $what as the machine does: $(cat "$work/diff.txt" 2> /dev/null)"
    sleep 1
  done
  cp "$work/viewer.ppm" "$work/seen-$what.ppm"
  stage "the viewer shows $what exactly as the machine does (look $looks)"
}
# The screen settled after a key: it changed, then two looks alike.
settled_after() {
  local before=$1 a=$work/settle-a.ppm b=$work/settle-b.ppm limit=$(($(date +%s) + 300))
  vm screendump "$a"
  until ! cmp -s "$a" "$before"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 1
    vm screendump "$a"
  done
  until sleep 3 && vm screendump "$b" && cmp -s "$a" "$b"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    cp "$b" "$a"
  done
}
# keys KEYSEQ...: typed into the viewer's window, as the administrator does.
viewer_keys() {
  local w
  w=$(viewer_window) && [ -n "$w" ] || fail "no viewer window to type into"
  xdotool windowfocus --sync "$w"
  "$@"
}
type_password() { viewer_keys xdotool type --delay 120 "$password"; viewer_keys xdotool key --delay 120 Return; }
press_enter() {
  vm screendump "$work/before-key.ppm"
  viewer_keys xdotool key Return
  settled_after "$work/before-key.ppm" || fail "the screen did not answer Enter typed in the viewer"
}

until_true 300 vnc_listening || fail "nothing serves VNC through the tunnel"
start_viewer
viewer_sees greeter cursor reconnect

stage "alice signs in at the greeter through the viewer"
press_enter
type_password
# Her own session, not the one systemd 256 and later give her service manager.
session_of_alice() {
  in_vm 'for s in $(loginctl list-sessions --no-legend | awk "\$3 == \"alice\" {print \$1}"); do
    [ "$(loginctl show-session "$s" -P Class)" != user ] || echo "$s"; done' | head -n 1
}
until_true 300 test -n "$(session_of_alice)" || fail "the password typed in the viewer signed nobody in"
alice=$(session_of_alice)
until_true 300 in_vm "[ \"\$(loginctl show-seat seat0 -P ActiveSession)\" = $alice ]" || fail "alice's session is not the console"
stage "alice signed in (session $alice)"
# The console moved: the new session's worker serves the viewer.
viewer_sees "alice's session" "" reconnect
worker_pid() { in_vm "pgrep -f ^/usr/lib/quillmesh/qmesh-screenshare-worker | head -n 1"; }
worker=$(worker_pid)
before=$connections

stage "alice's session locks"
in_vm loginctl lock-session "$alice"
until_true 300 in_vm "loginctl show-session $alice -P LockedHint | grep -qx yes" || fail "the session did not lock"
viewer_sees "the lock screen" cursor
press_enter
viewer_sees "the lock screen's prompt" cursor
type_password
until_true 300 in_vm "loginctl show-session $alice -P LockedHint | grep -qx no" || fail "the password typed in the viewer did not unlock the session"
stage "unlocked through the viewer"
viewer_sees "alice's session after the unlock"

[ "$connections" = "$before" ] || fail "the viewer connected again across the lock"
[ "$(worker_pid)" = "$worker" ] || fail "another worker served the unlocked session"
n=$(decisions | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$n" = 1 ] || fail "$n decisions were asked for, not the one request"
in_vm "grep -q 'the secure desktop has the input: frames from the helper' /var/lib/Quillmesh/Logs/screenshare-worker.log" ||
  fail "the worker never took the helper's frames of the lock screen"
for pair in "greeter:alice's session" "the lock screen's prompt:alice's session after the unlock"; do
  ! cmp -s "$work/seen-${pair%%:*}.ppm" "$work/seen-${pair#*:}.ppm" || fail "$pair look alike: nothing shows the viewer followed"
done
echo "PASS in $(($(date +%s) - t0)) s"
