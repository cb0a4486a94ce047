#!/bin/bash
# Builds the test machine: Debian 12 (bookworm) or 13 (trixie) with GNOME
# and GDM, on a raw ext4 disk with its kernel and initrd beside it, and an
# ssh key for root. Built once and kept in the cache folder; a second run
# with the same recipe and release reuses it.
#
#   tests/vm/build-image.sh [--release RELEASE] [CACHE]
#     RELEASE: bookworm (the default) or trixie; CACHE: /var/cache/qmesh-vm
set -euo pipefail

release=bookworm
if [[ ${1:-} == --release ]]; then
  release=$2
  shift 2
fi
# The libraries our package links whose names differ between the releases
# (trixie's 64-bit time renames and newer sonames).
case $release in
  bookworm) libs=(libssl3 libcurl4 libyaml-cpp0.7 libfmt9 libglib2.0-0 libpipewire-0.3-0 libgtk-3-0) ;;
  trixie) libs=(libssl3t64 libcurl4t64 libyaml-cpp0.8 libfmt10 libglib2.0-0t64 libpipewire-0.3-0t64 libgtk-3-0t64) ;;
  *)
    echo "build-image: no recipe for release $release" >&2
    exit 2
    ;;
esac
cache=${1:-${QMESH_VM_CACHE:-/var/cache/qmesh-vm}}
# The recipe's own hash and its release name the image, so a changed recipe
# builds anew.
recipe=$( (cat "$0" && echo "$release") | sha256sum | cut -c1-12)
out="$cache/gnome-$release-$recipe"
if [[ -f "$out/ready" ]]; then
  echo "$out"
  exit 0
fi
mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

packages=(
  linux-image-amd64 initramfs-tools systemd-sysv udev dbus dbus-user-session
  gdm3 gnome-shell gnome-session gnome-settings-daemon gnome-terminal
  pipewire wireplumber libgl1-mesa-dri mesa-utils
  openssh-server sudo passwd procps iproute2 python3
  # what the worker and helper link
  "${libs[@]}" libssh-4 libturbojpeg0 libacl1
  libxcb1 libxcb-shm0 libxcb-xfixes0 libxcb-damage0 libxcb-randr0 libxcb-xtest0 libxcb-xinput0 libx11-6 libxext6
  libxtst6 zlib1g libjpeg62-turbo
  # the rest of what our package depends on, so it installs with no network
  libayatana-appindicator3-1 libxcb-res0 libxkbcommon0 libwayland-client0 libxau6
  nftables xdg-utils xvfb
  # the site beside the desktop: the kernel's WireGuard, set up with wg
  wireguard-tools
)
pkgs=$(printf '%s\n' "${packages[@]}" | grep -v '^#' | paste -sd, -)

# On Debian 13 the test machine's screen stays on: nobody sits at it, and
# under emulation a look through the viewer can come long after the last key. GNOME's own
# defaults (for GDM's greeter as for alice) go idle after 5 min, and its
# power daemon turns a locked screen off 30 s after the last input whatever
# the settings (GNOME 48 takes the display's CRTC down with it), so alice's
# session runs without it; nothing of ours uses it. (GDM's greeter starts
# its own from its autostart folder; it locks nothing and never goes idle.)
cat > "$work/90_qmesh-test-machine.gschema.override" << 'EOF'
[org.gnome.desktop.session]
idle-delay=0
[org.gnome.desktop.screensaver]
idle-activation-enabled=false
[org.gnome.settings-daemon.plugins.power]
idle-dim=false
sleep-inactive-ac-type='nothing'
sleep-inactive-battery-type='nothing'
EOF
# Debian 12's machine keeps GNOME 43's own settings, with which its group
# has passed pinned: with these, two pinned runs on a heavily loaded host
# had alice's worker get no picture from the compositor's screen-cast
# (whether for the settings or the load is not yet known).
screen_on=()
if [[ $release == trixie ]]; then
  screen_on=(
    --customize-hook="cp $work/90_qmesh-test-machine.gschema.override \"\$1/usr/share/glib-2.0/schemas/\""
    --customize-hook='chroot "$1" glib-compile-schemas /usr/share/glib-2.0/schemas'
    --customize-hook='chroot "$1" env GSETTINGS_BACKEND=memory gsettings get org.gnome.desktop.session idle-delay | grep -qx "uint32 0"'
    --customize-hook='mkdir -p "$1/etc/systemd/user" && ln -sf /dev/null "$1/etc/systemd/user/org.gnome.SettingsDaemon.Power.service"'
  )
fi

ssh-keygen -q -t ed25519 -N '' -f "$work/id_ed25519" -C qmesh-vm

mmdebstrap --variant=apt --include="$pkgs" \
  --customize-hook='echo qmesh-vm > "$1/etc/hostname"' \
  --customize-hook='echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" > "$1/etc/fstab"' \
  --customize-hook="mkdir -p \"\$1/root/.ssh\" && cp $work/id_ed25519.pub \"\$1/root/.ssh/authorized_keys\" && chmod 700 \"\$1/root/.ssh\"" \
  --customize-hook='chroot "$1" useradd -m -s /bin/bash -G sudo alice' \
  --customize-hook='echo alice:quill-mesh-47 | chroot "$1" chpasswd' \
  --customize-hook='echo root:quill-mesh-root | chroot "$1" chpasswd' \
  --customize-hook='chroot "$1" systemctl set-default graphical.target' \
  --customize-hook='chroot "$1" systemctl enable gdm3 ssh systemd-networkd' \
  --customize-hook='printf "[Match]\nName=en*\n[Network]\nDHCP=yes\n" > "$1/etc/systemd/network/20-wired.network"' \
  --customize-hook='printf "[daemon]\nWaylandEnable=true\n" > "$1/etc/gdm3/daemon.conf"' \
  "${screen_on[@]}" \
  --customize-hook='mkdir -p "$1/etc/systemd/system/serial-getty@ttyS0.service.d"' \
  --customize-hook='rm -f "$1/etc/ssh/ssh_host_"*' \
  --customize-hook='chroot "$1" ssh-keygen -A' \
  "$release" "$work/root" http://deb.debian.org/debian

mkdir -p "$work/out"
cp "$work"/root/boot/vmlinuz-* "$work/out/vmlinuz"
cp "$work"/root/boot/initrd.img-* "$work/out/initrd.img"
cp "$work/id_ed25519" "$work/id_ed25519.pub" "$work/out/"
mke2fs -q -t ext4 -L qmesh-vm -d "$work/root" "$work/out/disk.raw" 6G
touch "$work/out/ready"
# Another run may have finished the same image meanwhile, and be using it.
if [[ ! -f "$out/ready" ]]; then
  rm -rf "$out"
  mv "$work/out" "$out"
fi
echo "$out"
