#!/usr/bin/env bash
# Installs what building and running need (scripts/bootstrap.sh --run), builds, installs
# the programs stripped and runs the daemon in the foreground as root on its default
# socket. Its log lines also go to standard error.
#   PRIVHELPER_DEBUG_INFO=1   also keeps the programs' debug information apart, in
#                             /usr/lib/debug/.build-id, where gdb finds it by build id
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the daemon runs as root; try: sudo bash scripts/run.sh" >&2
  exit 1
fi
bash scripts/bootstrap.sh --run
cmake --preset release -DPRIVHELPER_LOG_STDERR=ON >/dev/null
cmake --build --preset release -j "$(nproc)"
cmake --install build/release --strip >/dev/null
if [ "${PRIVHELPER_DEBUG_INFO:-0}" = 1 ]; then
  for program in build/release/src/privhelperd build/release/src/privhelperctl build/release/src/privhelper-power; do
    id=$(readelf -n "$program" | awk '/Build ID:/ { print $3 }')
    [ -n "$id" ] || { echo "run.sh: $program has no build id" >&2; exit 1; }
    mkdir -p "/usr/lib/debug/.build-id/${id:0:2}"
    objcopy --only-keep-debug --compress-debug-sections "$program" "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done
  echo "run.sh: debug information in /usr/lib/debug/.build-id" >&2
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/release/CMakeCache.txt)
socket="$(sed -n 's/^PRIVHELPER_SOCKET_DIR:STRING=//p' build/release/CMakeCache.txt)/$(sed -n 's/^PRIVHELPER_SERVICE_NAME:STRING=//p' build/release/CMakeCache.txt).sock"
echo "privhelperd: serving on $socket; Ctrl-C to stop" >&2
exec "$prefix/sbin/privhelperd"
