#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, when it is missing.
# Usage: scripts/deps.sh [extra package...]
set -euo pipefail
# librelp-dev for norvlog-server's relay; rsyslog and rsyslog-relp for its
# tests, which run a real rsyslogd.
packages=(cmake g++ make pkgconf libxml2-dev libxml2-utils libgtest-dev libbenchmark-dev python3
  librelp-dev rsyslog rsyslog-relp "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi
