#!/usr/bin/env bash
# The service unit's exposure as systemd-analyze rates it offline (no running systemd
# needed): fails above MAX, skips (77) when systemd-analyze is not installed.
# usage: unit_security.sh UNIT_FILE MAX
set -euo pipefail
unit=$1
max=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd; scripts/bootstrap.sh installs it)"
  exit 77
fi
[ -f "$unit" ] || { echo "no unit file at $unit"; exit 1; }
out=$(systemd-analyze security --offline=yes "$unit" 2>&1) || { echo "$out"; exit 1; }
echo "$out" | tail -n 3
# The rating is of this file: its name and one of its settings are in the report.
name=$(basename "$unit")
grep -q "Overall exposure level for $name:" <<<"$out" || { echo "no rating for $name"; exit 1; }
grep -q "Service runs as root user" <<<"$out" || { echo "the rating did not read $unit (User=root)"; exit 1; }
score=$(sed -n "s/.*Overall exposure level for $name: \([0-9][0-9.]*\) .*/\1/p" <<<"$out")
[ -n "$score" ] || { echo "no exposure level in the report"; exit 1; }
if awk -v s="$score" -v m="$max" 'BEGIN { exit !(s > m) }'; then
  echo "exposure level $score is above $max"
  exit 1
fi
echo "exposure level $score, at most $max"
