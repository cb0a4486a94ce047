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
# request and the same worker. The pointer on the greeter and the lock
# screen is checked where the kernel's own atomic state (debugfs) has it, not
# where our reader says. Every key typed waits on what it acts on (the
# screen the viewer shows, the prompt), and a password gdm refuses is named
# as keys lost on the way. After the sign-in, the first connection to the
# worker of alice's session must bring her picture. Prints each stage's time.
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

# One emulated machine on this host at a time, whichever checkout runs it:
# two starve each other of processors (CTest's lock covers one run only).
# The descriptor stays open until the script ends.
exec 7> "${QMESH_VM_LOCK:-/run/lock/qmesh-vm-machine.lock}"
stage "waiting for the host's other emulated machine to end"
flock 7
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
# The kernel's own state of the display (which planes show what, where).
in_vm 'mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug; test -r /sys/kernel/debug/dri/0/state' ||
  fail "the kernel's display state (debugfs dri/0/state) cannot be read in the machine"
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
# The approval's stay window (5 min) outlasts a real machine's sign-in, but
# not an emulated one's: GNOME 48's shell takes ~5 min to come up in alice's
# session on two emulated cores, with no viewer connected meanwhile. A longer
# window changes no trust and nothing checked here (one request, the same
# worker, the pictures).
in_vm "set -e; mkdir -p /etc/systemd/system/quillmesh.service.d
  printf '[Service]\nEnvironment=QMESH_TEST_SS_STAY_MS=1800000\n' > /etc/systemd/system/quillmesh.service.d/qmesh-test-stay.conf
  systemctl daemon-reload; systemctl restart quillmesh.service" || fail "the service's test stay window could not be set"
until_true 120 in_vm 'systemctl is-active -q quillmesh.service' ||
  fail "the service did not start again: $(in_vm 'systemctl status --no-pager quillmesh.service' 2>&1)"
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
# GNOME's capture sends none on a still pointer). QEMU's image leaves the
# pointer out: its picture (as the probe reads it) is drawn over QEMU's image
# where the kernel's atomic state places the cursor plane, so the viewer
# must show it there and nowhere else (not at the corner).
kernel_pointer=
same_as_machine() {
  local w kx ky kw kh
  w=$(viewer_window) && [ -n "$w" ] || return 1
  if [ "${1:-}" = cursor ]; then
    in_vm cat /sys/kernel/debug/dri/0/state > "$work/kms-state.txt" &&
      kernel_pointer=$(python3 "$here/kms_state.py" cursor "$work/kms-state.txt") || {
      echo "the kernel's display state gave no answer: $(head -c 400 "$work/kms-state.txt")" > "$work/diff.txt"
      return 1
    }
  fi
  import -window "$w" -depth 8 "ppm:$work/viewer.ppm" 2> /dev/null || return 1
  vm screendump "$work/machine.ppm"
  if [ "${1:-}" = cursor ] && [ "$kernel_pointer" != none ]; then
    read -r kx ky kw kh <<< "$kernel_pointer"
    in_vm qmesh-kms-probe read /tmp/probe.ppm /tmp/cursor > "$work/probe.txt" 2>&1 && in_vm cat /tmp/cursor > "$work/cursor" ||
      return 1
    if [ "$(head -n 1 "$work/cursor")" = none ]; then
      echo "the kernel shows the pointer at $kx,$ky (${kw}x$kh), the probe reads none: $(cat "$work/probe.txt")" > "$work/diff.txt"
      return 1
    fi
    python3 "$here/ppm_diff.py" "$work/viewer.ppm" "$work/machine.ppm" "$work/cursor" "$kx" "$ky" > "$work/diff.txt" || {
      echo "(with the pointer where the kernel shows it: $kx,$ky, ${kw}x$kh; our reader says: $(cat "$work/probe.txt"))" >> "$work/diff.txt"
      cp "$work/diff.txt" "$work/pointer-miss.txt"
      return 1
    }
  else
    python3 "$here/ppm_diff.py" "$work/viewer.ppm" "$work/machine.ppm" > "$work/diff.txt"
  fi
}
# viewer_sees WHAT [cursor] [reconnect|first]: the viewer shows the machine's
# screen exactly (a clock or a caret may change it between two looks); a
# viewer whose connection ended connects again only where that is allowed
# ("first": a new worker's first viewer, whose end is that worker's fault).
viewer_sees() {
  local what=$1 cursor=${2:-} reconnect=${3:-} limit=$(($(date +%s) + 900)) looks=0
  until {
    viewer_runs || { [ "$reconnect" = reconnect ] && vnc_listening && start_viewer && sleep 2; }
  } && looks=$((looks + 1)) && same_as_machine "$cursor"; do
    [ "$reconnect" != first ] || viewer_runs ||
      fail "the first viewer of the worker of $what was dropped before it showed her picture (a worker that listens before its capture is up): $(tail -n 5 "$work/viewer.log")"
    viewer_runs || [ "$reconnect" = reconnect ] || fail "the viewer's connection ended while it showed $what: $(tail -n 5 "$work/viewer.log")"
    [ "$(date +%s)" -lt "$limit" ] || fail "the viewer never showed $what as the machine does: $(cat "$work/diff.txt" 2> /dev/null)"
    sleep 1
  done
  cp "$work/viewer.ppm" "$work/seen-$what.ppm"
  if [ "$cursor" = cursor ]; then
    # A screen gone blank while idle (the pointer hidden with it) matches
    # trivially; the looks before it tell what was wrong.
    [ "$kernel_pointer" != none ] || fail "the kernel shows no pointer on $what$(python3 -c 'import sys
d = open(sys.argv[1], "rb").read()
sys.exit(0 if d.rstrip(b"\0").endswith(b"255\n") else 1)' "$work/machine.ppm" && echo " (the screen went blank)"): the pointer's place went unchecked; the last look with the pointer shown: $(cat "$work/pointer-miss.txt" 2> /dev/null || echo none)"
    stage "the viewer shows $what exactly as the machine does, the pointer where the kernel has it (${kernel_pointer% * *}) (look $looks)"
  else
    stage "the viewer shows $what exactly as the machine does (look $looks)"
  fi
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
press_enter() {
  vm screendump "$work/before-key.ppm"
  viewer_keys xdotool key Return
  settled_after "$work/before-key.ppm" || fail "the screen did not answer Enter typed in the viewer"
}
vm_now() { in_vm date +%s; }
# gdm's own answer to a password since a time of the machine's: its refusals.
gdm_refused() {
  in_vm "journalctl -b -q --no-pager --since @$1 -o cat | grep -E 'gdm-password\]: pam_unix\(gdm-password:auth\): authentication failure|gdm-password\]: .*[Aa]uthentication failure'" 2> /dev/null |
    tail -n 2 || true
}
# enter_password WHAT CHECK...: at the prompt the viewer shows (its entry
# has the focus), types the password into the viewer and waits until it
# shows on the screen, then Enter, and waits on CHECK for as long as gdm has
# not answered; a refusal by gdm means keys typed in the viewer were lost.
enter_password() {
  local what=$1 since limit refused
  shift
  since=$(vm_now)
  vm screendump "$work/before-password.ppm"
  viewer_keys xdotool type --delay 120 "$password"
  settled_after "$work/before-password.ppm" || fail "the prompt of $what did not show the password typed in the viewer"
  vm screendump "$work/typed-password.ppm"
  viewer_keys xdotool key --delay 120 Return
  limit=$(($(date +%s) + 600))
  until "$@"; do
    refused=$(gdm_refused "$since")
    [ -z "$refused" ] || fail "gdm refused the password typed in the viewer at $what: keys were lost on the way (journal: $refused)"
    [ "$(date +%s)" -lt "$limit" ] || fail "the password typed in the viewer at $what had no answer from gdm in 600 s"
    sleep 2
  done
}

until_true 300 vnc_listening || fail "nothing serves VNC through the tunnel"
start_viewer
viewer_sees greeter cursor reconnect

stage "alice signs in at the greeter through the viewer"
worker_pid() { in_vm "pgrep -f ^/usr/lib/quillmesh/qmesh-screenshare-worker | head -n 1"; }
greeter_worker=$(worker_pid)
[ -n "$greeter_worker" ] || fail "no worker serves the greeter"
press_enter
viewer_sees "the greeter's prompt" cursor
# Her own session, not the one systemd 256 and later give her service manager.
session_of_alice() {
  in_vm 'for s in $(loginctl list-sessions --no-legend | awk "\$3 == \"alice\" {print \$1}"); do
    [ "$(loginctl show-session "$s" -P Class)" != user ] || echo "$s"; done' | head -n 1
}
alice_in() { test -n "$(session_of_alice)"; }
enter_password "the greeter" alice_in
alice=$(session_of_alice)
until_true 900 in_vm "[ \"\$(loginctl show-seat seat0 -P ActiveSession)\" = $alice ]" || fail "alice's session is not the console"
stage "alice signed in (session $alice)"
# The console moved: the greeter's worker ends, and the viewer's connection
# with it; the worker of alice's session serves the viewer. Its first
# connection must bring her picture: a worker that listens before its
# capture is up drops it ("a first viewer dropped before any picture").
until_true 900 in_vm "! kill -0 $greeter_worker 2> /dev/null" || fail "the greeter's worker $greeter_worker did not end"
until_true 60 eval '! viewer_runs' || fail "the viewer stayed connected to the greeter's worker after it ended"
until_true 1200 vnc_listening || fail "no worker of alice's session serves VNC through the tunnel"
start_viewer
first_to_alice=$connections
viewer_sees "alice's session" "" first
[ "$connections" = "$first_to_alice" ] || fail "the viewer connected again to see alice's session"
worker=$(worker_pid)
[ "$worker" != "$greeter_worker" ] || fail "the greeter's worker serves alice's session"
before=$connections

stage "alice's session locks"
# GNOME 48's power daemon would turn the locked screen off 30 s after the
# last key, before a slow machine's look; Debian 13's image keeps it out.
[ "$release" != trixie ] || in_vm '! pgrep -u alice -x gsd-power' ||
  fail "GNOME's power daemon runs in alice's session (the image's recipe masks it)"
in_vm loginctl lock-session "$alice"
until_true 300 in_vm "loginctl show-session $alice -P LockedHint | grep -qx yes" || fail "the session did not lock"
viewer_sees "the lock screen" cursor
press_enter
viewer_sees "the lock screen's prompt" cursor
unlocked() { in_vm "loginctl show-session $alice -P LockedHint | grep -qx no"; }
enter_password "the lock screen" unlocked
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
