#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test talvovpd.
# As root it runs apt-get; otherwise it prints the one line to run and fails.
# Usage: scripts/setup.sh [extra packages...]
set -euo pipefail

packages=(cmake g++ make pkg-config libpci-dev libtomlplusplus-dev libgtest-dev pciutils
  libcli11-dev nlohmann-json3-dev dpkg-dev libsqlite3-dev libpq-dev postgresql libbenchmark-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
