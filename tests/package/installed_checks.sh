#!/usr/bin/env bash
# Inside the throw-away root: installs the package as dpkg does without
# systemd running, verifies its units and desktop entries, runs the session
# broker and the service as their units say, finds the worker and the helper
# in the console session, hands links and enrolment files to xdg-open as an
# ordinary user on an X display, runs the tray and the menu's connection
# manager as that user, then removes and purges the package and checks what
# each leaves behind.
#   installed_checks.sh SOURCE_DIR
set -euo pipefail
src=$1
here=/root/package-test
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset PROGRAMDATA QMESH_LOG_DIR QUILLMESH_DAEMON_AUTH_TOKEN_PATH QMESH_SESSION_BROKER DISPLAY XAUTHORITY

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
until_ok() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
# The pids of live processes running the program at PATH.
pids_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2> /dev/null)" = "$1" ] || continue
    grep -q '^State:.*Z' "$p/status" 2> /dev/null || echo "${p#/proc/}"
  done
}
running() { [ -n "$(pids_of "$1")" ]; }
# Ends a process started here (SIGTERM, then SIGKILL after 10 s).
ended() { [ ! -e "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status" 2> /dev/null; }
stop_pid() {
  kill -TERM "$1" 2> /dev/null || return 0
  until_ok 10 ended "$1" || kill -KILL "$1" 2> /dev/null || true
}
unit_key() { sed -n "s/^$2=//p" "/lib/systemd/system/$1"; }
# Runs what the unit's ExecStart says in the background, as a child of this
# shell (its pid in $started), in the environment systemd gives a system
# service: its PATH and the unit's Environment. Extra VAR=value words may
# follow the unit.
start_unit() {
  local unit=$1 log=$2
  shift 2
  local -a env exec
  read -r -a env <<< "$(unit_key "$unit" Environment) $*"
  read -r -a exec <<< "$(unit_key "$unit" ExecStart)"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" "${exec[@]}" \
    > "$log" 2>&1 < /dev/null &
  started=$!
}

ip link set lo up

echo "-- install"
dpkg -i "$here/quillmesh.deb" > "$here/dpkg-install.log" 2>&1 || fail "dpkg -i failed: $(cat "$here/dpkg-install.log")"
units=(quillmesh.service quillmesh-sessiond.service)
# The release's folder of units: /lib/systemd/system on Debian 12,
# /usr/lib/systemd/system on Debian 13.
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2> /dev/null || echo /lib/systemd/system)
[ -f "$unitdir/quillmesh.service" ] && dpkg -S "$unitdir/quillmesh.service" > /dev/null 2>&1 ||
  fail "the units are not in the release's folder $unitdir: $(dpkg -L quillmesh | grep '\.service$')"
for u in "${units[@]}"; do
  [ "$(readlink "/etc/systemd/system/multi-user.target.wants/$u")" = "$unitdir/$u" ] ||
    fail "$u is not enabled for multi-user.target"
  [ -e "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$u" ] ||
    fail "deb-systemd-helper keeps no record of enabling $u"
done
# Without systemd running, deb-systemd-invoke is not called: nothing starts.
for p in qmesh qmesh-sessiond; do
  ! running "/usr/lib/quillmesh/$p" || fail "installing started $p without systemd"
done

echo "-- units"
systemd-analyze verify "${units[@]/#//lib/systemd/system/}" > "$here/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$here/verify.log")"
if grep -i quillmesh "$here/verify.log"; then fail "systemd-analyze verify reports the units"; fi
[ "$(unit_key quillmesh.service ExecStart)" = "/usr/lib/quillmesh/qmesh service run" ] || fail "service command"
grep -qx 'Restart=on-failure' /lib/systemd/system/quillmesh.service || fail "the service is not restarted on failure"
grep -qx 'KillSignal=SIGTERM' /lib/systemd/system/quillmesh.service || fail "the service is not stopped by SIGTERM"
grep -q '^After=.*network-online.target' /lib/systemd/system/quillmesh.service || fail "not ordered after the network"
for f in /usr/share/applications/quillmesh-*.desktop /etc/xdg/autostart/quillmesh-tray.desktop; do
  desktop-file-validate "$f" || fail "$f is not a valid desktop entry"
done
grep -qx 'Exec=/usr/bin/qmesh tray' /etc/xdg/autostart/quillmesh-tray.desktop || fail "autostart runs no tray"

echo "-- installed paths"
[ "$(command -v qmesh)" = /usr/bin/qmesh ] || fail "qmesh is not on PATH"
for p in qmesh-screenshare-worker qmesh-screenshare-helper qmesh-manage qmesh-sessiond qmesh-sessionctl \
  netsh reg certutil powershell rundll32; do
  [ -x "/usr/lib/quillmesh/$p" ] || fail "$p is not installed"
  ! command -v "$p" > /dev/null || fail "$p is on users' PATH: $(command -v "$p")"
done
for p in qmesh-vnc qmesh-wg qmesh-render-icon qmesh-test-screenshare-probe; do
  [ ! -e "/usr/lib/quillmesh/$p" ] || fail "the test program $p is installed"
done
version=$(su nobody -s /bin/sh -c 'qmesh version') || fail "qmesh version failed"
[[ "$version" =~ ^qmesh\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qmesh version printed: $version"
# The package's version is the program's, without the build number, and
# names the release it was built for (+deb12, +deb13).
package_version=$(dpkg-query -W -f='${Version}' quillmesh)
built_for=+deb$(. /etc/os-release && echo "$VERSION_ID")
[ "${package_version%"$built_for"}" != "$package_version" ] ||
  fail "the package's version $package_version does not end in $built_for"
[ "${version#qmesh }" != "${version#qmesh "${package_version%"$built_for"}".}" ] ||
  fail "the package's version $package_version is not that of $version"
# The tray's own drawing: a clear corner, the rim and fill of the shield, the
# white check mark, in top-down rows.
for size in 16 32 48; do
  python3 - "/usr/share/icons/hicolor/${size}x${size}/apps/quillmesh.png" "$size" << 'PY' || fail "the ${size}px icon is not the tray's"
import math, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
n = int(sys.argv[2])
assert data[:8] == b"\x89PNG\r\n\x1a\n"
chunks, at = {}, 8
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    chunks[kind] = chunks.get(kind, b"") + data[at + 8:at + 8 + size]
    at += 12 + size
w, h, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
assert (w, h, depth, colour) == (n, n, 8, 6), (w, h, depth, colour)
raw = zlib.decompress(chunks[b"IDAT"])
rows = [raw[y * (4 * n + 1):(y + 1) * (4 * n + 1)] for y in range(n)]
assert all(r[0] == 0 for r in rows)
px = lambda x, y: tuple(rows[y][1 + 4 * x:5 + 4 * x])
assert px(0, 0)[3] == 0, px(0, 0)
top = math.ceil(0.06 * n - 0.5)  # the shield's first row: its rim
assert px(n // 2, top) == (0x0B, 0x3D, 0x91, 0xFF), px(n // 2, top)
assert px(n // 2, top - 1)[3] == 0
assert px(n // 4, n // 4) == (0x1E, 0x6F, 0xD9, 0xFF), px(n // 4, n // 4)  # fill, upper left
assert px(int(0.45 * n), int(0.64 * n) - 1) == (0xFF, 0xFF, 0xFF, 0xFF)  # the check's corner
assert px(n // 2, n - 1)[3] == 0  # below the tip
PY
done

echo "-- service and session broker, as their units run them"
mkdir -p "$here/cp"
python3 "$src/tests/fakes/controlplane.py" --dir "$here/cp" > "$here/controlplane.log" 2>&1 &
until_ok 30 test -f "$here/cp/ready.json" || fail "the test control plane did not start"
cp_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https_port"])' "$here/cp/ready.json")
ctl_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$here/cp/ready.json")
server="https://127.0.0.1:$cp_port"
start_unit quillmesh-sessiond.service "$here/sessiond.log"
broker=$started
ctl() { /usr/lib/quillmesh/qmesh-sessionctl "$@"; }
until_ok 20 ctl subscribers > /dev/null || fail "the session broker does not answer"
# The service trusts the test control plane's authority as one of the system's:
# this root is a throw-away overlay, so its store is the test's own.
cat "$here/cp/ca.pem" >> /etc/ssl/certs/ca-certificates.crt
start_unit quillmesh.service "$here/service.log"
service=$started
daemon_log=/var/lib/Quillmesh/Logs/daemon.log
listening() { grep -qs 'Listening on https://127.0.0.1:9876' "$daemon_log" "$here/service.log"; }
until_ok 30 listening || fail "the service does not listen"
[ -s /var/lib/Quillmesh/daemon-auth.token ] || fail "the service made no token file in the data folder"

echo "-- worker and helper in the console session"
useradd -m -s /bin/bash qmuser
console=$(ctl new --user qmuser --size 640x480)
ctl console "$console" > /dev/null
both_started() { running /usr/lib/quillmesh/qmesh-screenshare-worker && running /usr/lib/quillmesh/qmesh-screenshare-helper; }
until_ok 30 both_started || fail "the supervisor started no worker and helper from /usr/lib/quillmesh"
for p in qmesh-screenshare-worker qmesh-screenshare-helper; do
  for pid in $(pids_of "/usr/lib/quillmesh/$p"); do
    s=$(ctl session-of "$pid") || fail "the broker does not know $p ($pid)"
    [ "$s" = "$console" ] || fail "$p runs in session $s, not in the console session $console"
    tr '\0' '\n' < "/proc/$pid/environ" | grep -qx 'PROGRAMDATA=/var/lib' ||
      fail "$p did not get the machine-wide data folder"
  done
done

echo "-- hand-offs through xdg-open as the signed-in user"
mkfifo "$here/display.fifo"
runuser -u qmuser -- Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3> "$here/display.fifo" \
  > "$here/xvfb.log" 2>&1 &
read -r display < "$here/display.fifo" || fail "Xvfb reported no display"
as_user() {
  runuser -u qmuser -- env -i HOME=/home/qmuser USER=qmuser LOGNAME=qmuser SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin DISPLAY=":$display" "$@"
}
[ "$(as_user xdg-mime query default x-scheme-handler/quillmesh)" = quillmesh-link.desktop ] ||
  fail "no handler of quillmesh:// links"
registers() {
  curl -sS "http://127.0.0.1:$ctl_port/requests" |
    python3 -c 'import json,sys; print("\n".join(json.loads(r["body"])["token"] for r in json.load(sys.stdin) if r["path"] == "/api/agent/register"))'
}
python3 - "$ctl_port" << 'PY'
import json, sys, urllib.request
tokens = {f"{k}-token-{d}": "user" for k in ("link", "file") for d in ("generic", "GNOME")}
body = json.dumps({"register_tokens": tokens}).encode()
urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/state", data=body, method="POST"))
PY
# Each hand-off enrols with a registration token of its own. Outside a known
# desktop xdg-open runs the entry itself and waits for it; on GNOME it hands
# the target to gio, which starts the entry on its own.
handoff() {
  local desktop=$1 kind=$2 token=$3 target log=$here/handoff-${1:-generic}-$2.log
  if [ "$kind" = link ]; then
    target="quillmesh://import/$token?server=$server"
  else
    target=/home/qmuser/office-${desktop:-generic}.qmesh
    printf '{"version": 1, "server": "%s", "token": "%s", "siteName": "Office", "userName": "ann"}\n' \
      "$server" "$token" > "$target"
    chown qmuser: "$target"
    [ "$(as_user xdg-mime query filetype "$target")" = application/x-quillmesh-enrolment ] ||
      fail ".qmesh files have no type of their own"
  fi
  as_user env XDG_CURRENT_DESKTOP="$desktop" xdg-open "$target" > "$log" 2>&1 ||
    fail "xdg-open ($desktop) of the $kind failed: $(cat "$log")"
  registered() { registers | grep -qx "$token"; }
  until_ok 30 registered || fail "the $kind opened on ${desktop:-no known desktop} reached no registration: $(cat "$log")"
  # Its import went through the service, which the control plane answered.
  imported() { grep -q 'via daemon' "$log" && grep -q 'Registered successfully' "$log"; }
  until_ok 30 imported || fail "the $kind's import did not go through the service: $(cat "$log")"
}
for desktop in "" GNOME; do
  for kind in link file; do
    handoff "$desktop" "$kind" "$kind-token-${desktop:-generic}"
  done
done
[ -n "$(ls /var/lib/Quillmesh/tunnels)" ] || fail "no site connection was stored"

echo "-- the service's stand-in programs, beside it"
# Connecting sets the tunnel's address and route through netsh.
as_user qmesh connect > "$here/connect.log" 2>&1 || fail "qmesh connect failed: $(cat "$here/connect.log")"
addressed() { ip -o -4 addr show | grep -q ' 10\.10\.0\.2/32 ' && ip -4 route show 10.10.0.0/24 | grep -q dev; }
until_ok 30 addressed || fail "the tunnel got no address and route: $(ip -o addr; ip route)"
as_user qmesh disconnect > "$here/disconnect.log" 2>&1 || fail "qmesh disconnect failed: $(cat "$here/disconnect.log")"
unaddressed() { ! ip -o -4 addr show | grep -q ' 10\.10\.0\.2/32 '; }
until_ok 30 unaddressed || fail "the tunnel kept its address after disconnecting"
# The machine GUID came from reg.
if [ -s /etc/machine-id ]; then
  [ ! -e /var/lib/Quillmesh/machine-id ] || fail "the service made its own machine id: reg was not found"
fi
qmesh cert install > "$here/cert.log" 2>&1 || fail "qmesh cert install failed: $(cat "$here/cert.log")"
grep -q 'Certificate installed successfully' "$here/cert.log" || fail "certutil did not trust the certificate: $(cat "$here/cert.log")"
[ -n "$(ls /var/lib/quillmesh-platform/certstore/Root)" ] || fail "certutil's store holds no certificate"

echo "-- the tray at sign-in, the connection manager from the menu"
# entry_exec FILE: the entry's command line, as a desktop would run it.
entry_exec() { sed -n 's/^Exec=//p' "$1"; }
read -r -a tray_cmd <<< "$(entry_exec /etc/xdg/autostart/quillmesh-tray.desktop)"
as_user "${tray_cmd[@]}" > "$here/tray.log" 2>&1 &
tray=$!
tray_up() { grep -qs '\[tray\] icon registered' /var/lib/Quillmesh/Logs/tray.log; }
until_ok 30 tray_up || fail "the autostarted tray did not come up: $(cat "$here/tray.log")"
tray_pid=
for pid in $(pids_of /usr/lib/quillmesh/qmesh); do
  [ "$(tr '\0' ' ' < "/proc/$pid/cmdline")" = "/usr/lib/quillmesh/qmesh tray " ] && tray_pid=$pid
done
[ -n "$tray_pid" ] || fail "no tray process runs /usr/lib/quillmesh/qmesh"
[ "$(stat -c %U "/proc/$tray_pid")" = qmuser ] || fail "the tray does not run as the signed-in user"
stop_pid "$tray_pid"
wait "$tray" || true
read -r -a manage_cmd <<< "$(entry_exec /usr/share/applications/quillmesh-manage.desktop)"
as_user "${manage_cmd[@]}" > "$here/manage.log" 2>&1 &
manage=$!
manage_up() { as_user xdotool search --name '^Quillmesh - Manage Connections$' > /dev/null 2>&1; }
until_ok 30 manage_up || fail "the connection manager showed no window: $(cat "$here/manage.log")"
# With the service's token and certificate, its first listing is answered.
listed() { grep -A1 -F -- '-> GET https://127.0.0.1:9876/sites' "$here/manage.log" | grep -q -- '<- 200'; }
until_ok 30 listed ||
  fail "the connection manager could not list the sites: $(cat "$here/manage.log")"
for pid in $(pids_of /usr/lib/quillmesh/qmesh-manage); do stop_pid "$pid"; done
wait "$manage" || true

echo "-- stop"
kill -TERM "$service"
until_ok 30 ended "$service" || fail "the service did not stop within 30 s of SIGTERM"
wait "$service" || fail "the service ended with status $? after SIGTERM"
! running /usr/lib/quillmesh/qmesh-screenshare-worker || fail "the worker outlived the service"
! running /usr/lib/quillmesh/qmesh-screenshare-helper || fail "the helper outlived the service"
kill -TERM "$broker"
until_ok 30 ended "$broker" || fail "the session broker did not stop within 30 s of SIGTERM"
wait "$broker" || fail "the session broker ended with status $? after SIGTERM"

echo "-- remove"
# What runs in the user's session goes with the package; the rest of the
# session (here its X server) stays.
as_user "${tray_cmd[@]}" > "$here/tray-at-removal.log" 2>&1 &
as_user "${manage_cmd[@]}" > "$here/manage-at-removal.log" 2>&1 &
session_up() { running /usr/lib/quillmesh/qmesh-manage && [ -n "$(pids_of /usr/lib/quillmesh/qmesh)" ]; }
until_ok 30 session_up || fail "the tray and the connection manager did not start again"
dpkg --remove quillmesh > "$here/dpkg-remove.log" 2>&1 || fail "dpkg --remove failed: $(cat "$here/dpkg-remove.log")"
for p in /usr/lib/quillmesh/qmesh /usr/lib/quillmesh/qmesh-manage /usr/lib/quillmesh/powershell; do
  for q in "$p" "$p (deleted)"; do
    [ -z "$(pids_of "$q")" ] || fail "$q still runs in the user's session after removal"
  done
done
xvfb_up() { [ -n "$(pgrep -u qmuser -x Xvfb)" ]; }
xvfb_up || fail "removal ended the user's X server"
for p in /usr/bin/qmesh /usr/lib/quillmesh /lib/systemd/system/quillmesh.service \
  /usr/share/applications/quillmesh-link.desktop /usr/share/mime/packages/quillmesh.xml; do
  [ ! -e "$p" ] || fail "$p is left after removal"
done
[ "$(as_user xdg-mime query default x-scheme-handler/quillmesh)" = "" ] || fail "the link handler outlived removal"
# The autostart entry is a configuration file, kept until purge; sign-ins
# skip it once its program is gone.
autostart=/etc/xdg/autostart/quillmesh-tray.desktop
if [ -e "$autostart" ]; then
  tryexec=$(sed -n 's/^TryExec=//p' "$autostart")
  [ -n "$tryexec" ] && [ ! -e "$tryexec" ] || fail "the kept autostart entry would still run at sign-in"
fi
for p in /var/lib/Quillmesh/tunnels /var/lib/Quillmesh/daemon-auth.token /var/lib/Quillmesh/cert.pem \
  /etc/quillmesh/machine-environment; do
  [ -e "$p" ] || fail "removal took $p, which only purge takes"
done
for u in "${units[@]}"; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$u" ] || fail "removal forgot that $u was enabled"
done

echo "-- purge"
dpkg --purge quillmesh > "$here/dpkg-purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$here/dpkg-purge.log")"
for p in /var/lib/Quillmesh /etc/quillmesh /var/lib/quillmesh-platform "$autostart"; do
  [ ! -e "$p" ] || fail "$p is left after purge"
done
for u in "${units[@]}"; do
  [ ! -e "/etc/systemd/system/multi-user.target.wants/$u" ] && [ ! -L "/etc/systemd/system/multi-user.target.wants/$u" ] ||
    fail "$u is still enabled after purge"
  [ ! -e "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$u" ] ||
    fail "deb-systemd-helper still records $u after purge"
done
dpkg-query -W quillmesh > /dev/null 2>&1 && fail "dpkg still knows the package after purge"
echo "PASS"
