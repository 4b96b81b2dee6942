#!/usr/bin/env bash
# Runs COMMAND... as a clone in a root-only home would: in a mount namespace of its own,
# the directory above this tree is an empty root-owned 0700 directory holding the tree
# alone, at the same path. Every path the build recorded still holds, but a program run
# as another user can no longer reach anything in the tree. Nothing outside the
# namespace changes. Run as root.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd -P)
parent=$(dirname "$tree")
[ "$(id -u)" -eq 0 ] || { echo "private_parent.sh: run as root" >&2; exit 1; }
[ "$parent" != / ] || { echo "private_parent.sh: the tree sits in /; nothing above it to close" >&2; exit 1; }
[ "$#" -gt 0 ] || { echo "usage: private_parent.sh COMMAND [ARG...]" >&2; exit 2; }
shadow=$(mktemp -d /tmp/privhelper-private.XXXXXX)
# Outside the namespace the shadow holds no mount: only what the command wrote above
# the tree (a HOME of /root, say).
trap 'rm -rf --one-file-system "$shadow"' EXIT
chmod 0700 "$shadow"
mkdir "$shadow/$(basename "$tree")"
# The command runs in the namespace from the same working directory, by its own path.
unshare --mount --propagation private -- sh -c '
  set -e
  mount --bind "$1" "$2/$(basename "$1")"
  mount --rbind "$2" "$3"
  if setpriv --reuid=65534 --regid=65534 --clear-groups test -e "$1"; then
    echo "private_parent.sh: uid 65534 still reaches $1" >&2
    exit 1
  fi
  cd "$4"
  shift 4
  exec "$@"' sh "$tree" "$shadow" "$parent" "$PWD" "$@"
