#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  libcli11-dev python3-msgpack python3-psutil
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmsgpack-cxx-dev libsystemd-dev libssl-dev nlohmann-json3-dev
  procps util-linux lsof dbus-daemon
  libinih-dev polkitd libglib2.0-bin
  libncurses-dev lintian systemd
  python3-build python3-setuptools python3-wheel python3-venv python3-pip tmux htop
  systemd-container debootstrap curl jq iproute2
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
