#!/usr/bin/env bash
# Installs what is needed, builds, installs and runs the daemon in the foreground as
# root on its default socket. Its log lines also go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the daemon runs as root; try: sudo bash scripts/run.sh" >&2
  exit 1
fi
bash scripts/bootstrap.sh
cmake --preset release -DPRIVHELPER_LOG_STDERR=ON >/dev/null
cmake --build --preset release -j "$(nproc)"
cmake --install build/release >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt)
socket="$(sed -n 's/^PRIVHELPER_SOCKET_DIR:STRING=//p' build/release/CMakeCache.txt)/$(sed -n 's/^PRIVHELPER_SERVICE_NAME:STRING=//p' build/release/CMakeCache.txt).sock"
echo "privhelperd: serving on $socket; Ctrl-C to stop" >&2
exec "$prefix/sbin/privhelperd"
