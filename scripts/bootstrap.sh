#!/usr/bin/env bash
# Installs the dependencies from Debian's packages. Safe to run again.
#   bootstrap.sh         what building, running and testing need (scripts/test.sh)
#   bootstrap.sh --run   what building and running the daemon and privhelperctl need
#                        (scripts/run.sh): the compiler, the build tools and the -dev
#                        packages of the libraries they link
#   --print              names the packages of the set instead of installing them
set -euo pipefail
run_packages=(
  g++ cmake ninja-build pkg-config
  libcli11-dev libmsgpack-cxx-dev libsystemd-dev nlohmann-json3-dev libinih-dev libncurses-dev
)
test_packages=(
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3-msgpack python3-psutil procps util-linux lsof dbus-daemon
  polkitd libglib2.0-bin lintian systemd
  python3-build python3-setuptools python3-wheel python3-venv python3-pip tmux htop
  systemd-container debootstrap curl jq iproute2
)
packages=("${run_packages[@]}" "${test_packages[@]}")
print=false
for arg in "$@"; do
  case "$arg" in
    --run) packages=("${run_packages[@]}") ;;
    --print) print=true ;;
    *)
      echo "usage: bootstrap.sh [--run] [--print]" >&2
      exit 2
      ;;
  esac
done
if $print; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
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
