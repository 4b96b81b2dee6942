#!/bin/bash
# The accepting thread's scheduling delay with every CPU busy, from the kernel's own
# record: runs privhelper_accept_latency under `perf sched record` and sums up the
# delays of the daemon's main thread (woken to the moment it ran) while the load ran.
#
#   bash bench/accept_latency.sh [BUILD_DIR] [-- privhelper_accept_latency options]
set -euo pipefail
build=${1:-build/bench}
shift || true
[ "${1:-}" = "--" ] && shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
perf sched record -k CLOCK_MONOTONIC -o "$work/sched.data" -- \
  "$build/bench/privhelper_accept_latency" "$@" 2>/dev/null | tee "$work/out"
pid=$(sed -n 's/.*(pid \([0-9]*\)).*/\1/p' "$work/out")
read -r from to < <(sed -n 's/^load from \([0-9.]*\) to \([0-9.]*\) s.*/\1 \2/p' "$work/out")
perf sched timehist -i "$work/sched.data" 2>/dev/null |
  awk -v task="[$pid]" -v from="$from" -v to="$to" \
    'index($3, task) && $1 >= from && $1 <= to { print $5 * 1000 }' | sort -n >"$work/delays"
n=$(wc -l <"$work/delays")
[ "$n" -gt 0 ] || { echo "no wake-ups of the main thread recorded"; exit 1; }
at() { sed -n "$(( $1 > n ? n : $1 ))p" "$work/delays"; }
echo "main thread under load: $n wake-ups, scheduling delay median $(at $((n / 2 + 1))) us," \
  "p99 $(at $((n * 99 / 100 + 1))) us, max $(at "$n") us"
