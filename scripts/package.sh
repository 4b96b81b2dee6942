#!/usr/bin/env bash
# Builds the Debian packages privhelper, libprivhelper-dev and python3-privhelper into
# build/package/deb and checks them with lintian (any error fails).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -rf build/package/deb
cpack --preset package >/dev/null
lintian --fail-on error --info build/package/deb/*.deb
echo "packages:"
ls -1 build/package/deb/*.deb
