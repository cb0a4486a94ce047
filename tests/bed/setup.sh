#!/bin/sh
# The bed's set-up on a container's fresh overlay, before its first boot:
# users, the display manager set up for a machine without virtual terminals,
# a tray host in every session.
#   setup.sh ROOT
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$1
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

install -m 0755 "$here/xserver" "$root/usr/local/bin/bed-xserver"

# Two people with passwords, who sign in through the greeter.
for u in alice bob; do
  in_root useradd -m -s /bin/bash "$u"
  echo "$u:pw-$u" | in_root chpasswd
done

# No virtual terminals here: logind refuses a session that names one, so the
# display manager's sessions drop the number before pam_systemd sees it.
echo 'XDG_VTNR DEFAULT= OVERRIDE=' > "$root/etc/security/bed-novt.conf"
for f in lightdm lightdm-autologin lightdm-greeter; do
  pam=$root/etc/pam.d/$f
  [ -f "$pam" ] || continue
  awk '!done && /^(@include common-session|session.*pam_systemd)/ {
         print "session required pam_env.so readenv=0 user_readenv=0 conffile=/etc/security/bed-novt.conf"; done = 1 }
       { print }' "$pam" > "$pam.new"
  mv "$pam.new" "$pam"
  grep -q bed-novt "$pam" || { echo "setup: no session stack in $pam" >&2; exit 1; }
done

# LightDM tells the display in front by the kernel's VTs; a stand-in for
# them, loaded into it alone, lets it return to a session (vt.c).
cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$root/usr/local/lib/bed-vt.so" "$here/vt.c" -ldl
mkdir -p "$root/etc/systemd/system/lightdm.service.d"
printf '[Service]\nEnvironment=LD_PRELOAD=/usr/local/lib/bed-vt.so\n' > "$root/etc/systemd/system/lightdm.service.d/bed-vt.conf"

mkdir -p "$root/etc/lightdm/lightdm.conf.d"
# No graphics device here, so logind never marks seat0 graphical; LightDM
# 1.30 and later (Debian 13) wait for that unless told not to, as 1.26 is.
cat > "$root/etc/lightdm/lightdm.conf.d/50-bed.conf" << 'CONF'
[LightDM]
logind-check-graphical=false

[Seat:*]
xserver-command=/usr/local/bin/bed-xserver
greeter-session=lightdm-gtk-greeter
greeter-hide-users=true
user-session=openbox
CONF

# The greeter logs its talk with LightDM, which the tests read to know when
# it has taken a prompt and what LightDM answered.
conf=$root/etc/lightdm/lightdm-gtk-greeter.conf
grep -q '^\[greeter\]' "$conf" || { echo "setup: no [greeter] group in $conf" >&2; exit 1; }
sed -i 's/^\[greeter\]$/[greeter]\nallow-debugging=true/' "$conf"

# The session's tray host, started as every autostart entry is.
mkdir -p "$root/etc/xdg/autostart"
cat > "$root/etc/xdg/autostart/bed-trayer.desktop" << 'CONF'
[Desktop Entry]
Type=Application
Name=Tray host
Exec=trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true
CONF

# Nothing that waits for a network or a terminal the machine does not have.
in_root systemctl mask systemd-networkd-wait-online.service getty@tty1.service \
  apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer > /dev/null 2>&1 || true
in_root systemctl set-default graphical.target > /dev/null 2>&1
echo bed > "$root/etc/hostname"
printf '127.0.0.1 localhost bed\n::1 localhost\n' > "$root/etc/hosts"
