#!/bin/bash
# The seat's own display on a real GNOME and GDM, by hand (not in CTest: a
# boot under software emulation costs minutes).
#
#   tests/vm/seat_display_vm.sh BUILD_DIR
#
# One boot for the group: GDM's greeter read from the kernel's display equals
# QEMU's own image of the screen; the password typed through our uinput
# devices signs alice in; her session locked, the lock screen read equals
# QEMU's image, and the password typed unlocks it. Prints each step's time.
set -euo pipefail

build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
image=$(bash "$here/build-image.sh")
state=$(mktemp -d /tmp/qmesh-vm.XXXXXX)
vm() { python3 "$here/vmctl.py" "$1" "$state" "${@:2}"; }
cleanup() { vm stop || true; }
trap cleanup EXIT
t0=$SECONDS
step() { echo "[$((SECONDS - t0))s] $*"; }

vm start "$image" >/dev/null
step "booting"
vm wait gdm 1200
vm put "$build/bin/qmesh-kms-probe" /usr/local/bin/qmesh-kms-probe

# The greeter's shell is up once it owns the display device.
wait_for() {  # CMD... : runs in the machine until it succeeds, up to 15 min
  local deadline=$((SECONDS + 900))
  until vm ssh "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "timed out: $*"; return 1; }
    sleep 3
  done
}
wait_for 'loginctl list-sessions --no-legend | grep -q greeter'
step "greeter session up"

# Our read against QEMU's own image; a blinking caret may change the screen
# between the two, so a few tries.
same_as_qemu() {
  local what=$1
  for try in 1 2 3 4 5 6 7 8 9 10; do
    vm ssh qmesh-kms-probe read /tmp/ours.ppm
    vm ssh cat /tmp/ours.ppm >"$state/ours.ppm"
    vm screendump "$state/qemu.ppm"
    if python3 "$here/ppm_diff.py" "$state/ours.ppm" "$state/qemu.ppm"; then
      step "$what: equal to QEMU's image"
      cp "$state/ours.ppm" "/tmp/qmesh-vm-$what.ppm"
      return 0
    fi
    sleep 2
  done
  cp "$state/ours.ppm" "/tmp/qmesh-vm-$what-ours.ppm"
  cp "$state/qemu.ppm" "/tmp/qmesh-vm-$what-qemu.ppm"
  echo "$what: differs from QEMU's image (kept in /tmp/qmesh-vm-$what-*.ppm)"
  return 1
}

# Wait until the greeter has drawn its user list (the screen stops being
# the console's black).
wait_for 'qmesh-kms-probe read /tmp/g.ppm && test "$(tail -c 100000 /tmp/g.ppm | tr -d "\000" | wc -c)" -gt 1000'
same_as_qemu greeter

# alice is the only user listed: Enter picks her, then the password.
vm ssh qmesh-kms-probe type '' ENTER
sleep 5
vm ssh qmesh-kms-probe type quill-mesh-47 ENTER
wait_for 'loginctl list-sessions --no-legend | grep -q alice'
step "alice signed in through the virtual keyboard"
sid=$(vm ssh "loginctl list-sessions --no-legend | awk '\$3==\"alice\"{print \$1}'" | head -1)
wait_for "loginctl show-session $sid -p Active --value | grep -q yes"

vm ssh loginctl lock-session "$sid"
wait_for "loginctl show-session $sid -p LockedHint --value | grep -q yes"
step "locked"
# Wake the lock screen's prompt and read it.
vm ssh qmesh-kms-probe type '' ENTER
sleep 5
same_as_qemu lockscreen
vm ssh qmesh-kms-probe type quill-mesh-47 ENTER
wait_for "loginctl show-session $sid -p LockedHint --value | grep -q no"
step "unlocked through the virtual keyboard"
