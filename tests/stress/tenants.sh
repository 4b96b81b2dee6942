#!/usr/bin/env bash
# The hostile-tenants stage: makes two users (one hostile, one honest), a root-owned
# 0755 directory of the programs they and uid 65534 run (the clone may sit in a
# directory only root can enter), and runs privhelper_tenants against its daemon. The
# users and the directory are removed at the end, whatever the outcome.
# tests/stress/tenants.sh BUILD_DIR [privhelper_tenants options...]
set -euo pipefail
build=$1
shift
hostile=ph-tenant-hostile
honest=ph-tenant-honest
work=$(mktemp -d /tmp/privhelper-tenants-XXXXXX)
made=()
cleanup() {
  for user in "${made[@]}"; do userdel -f "$user" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for user in "$hostile" "$honest"; do
  # A leftover of a run that was killed before its cleanup.
  if id "$user" >/dev/null 2>&1; then userdel -f "$user" >/dev/null 2>&1 || true; fi
  useradd --no-create-home --shell /usr/sbin/nologin "$user"
  made+=("$user")
done
chmod 0755 "$work"
install -m 0755 "$build/tests/privhelper_tenants" "$work/privhelper_tenants"
# Just under the digest's size bound: hashed at every connection once touched.
install -m 0755 -o 65534 -g 65534 "$build/tests/privhelper_tenants" "$work/pending-large"
truncate -s 250M "$work/pending-large"
# Far over it: refused before any read.
install -m 0755 -o 65534 -g 65534 "$build/tests/privhelper_tenants" "$work/pending-sparse"
truncate -s 8G "$work/pending-sparse"
digest=$(sha256sum "$work/pending-large" | cut -d' ' -f1)
"$build/tests/privhelper_tenants" --work "$work" --hostile "$hostile" --honest "$honest" \
  --pending-digest "$digest" "$@"
