#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run
# again: apt-get skips what is already there, and the update runs only when a
# package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The lists under this machine's release's names.
mapfile -t wanted < <(bash "$here/release-packages.sh")
[ ${#wanted[@]} -gt 0 ] || { echo "setup: no package list for this release" >&2; exit 1; }

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as openssh-server start their system service when
  # installed; the tests run their own copies, so no service is started.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
