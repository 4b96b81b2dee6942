#!/usr/bin/env bash
# `privhelperctl ps` side by side with `ps -e -o pid,ppid,user,ni,rss,vsz,comm`: both
# run as whole processes, in turn (A B A B ...) so that drift hits both alike; prints
# each one's median wall time and the median of the per-pair ratios. Run as root from
# the source tree after `cmake --preset bench && cmake --build --preset bench`.
#   bash bench/ps_bench.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-30}
# shellcheck source=/dev/null
source build/bench/bench/ps_bench.env

mkdir -p "$(dirname "$socket")"
rm -f "$socket"
"$daemon" & daemon_pid=$!
trap 'kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.01; done

ours=("$ctl" --socket "$socket" ps)
theirs=(ps -e -o pid,ppid,user,ni,rss,vsz,comm)
"${ours[@]}" >/dev/null   # warm-up, and a check that it answers
"${theirs[@]}" >/dev/null
echo "processes: $("${theirs[@]}" | tail -n +2 | wc -l) (ps), $("${ours[@]}" | tail -n +2 | wc -l) (privhelperctl)"

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
a_times=() b_times=() ratios=()
for _ in $(seq "$rounds"); do
  t0=$(now_us); "${ours[@]}" >/dev/null; t1=$(now_us)
  "${theirs[@]}" >/dev/null; t2=$(now_us)
  a=$((t1 - t0)) b=$((t2 - t1))
  a_times+=("$a") b_times+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.4f", a/b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
echo "rounds: $rounds"
echo "privhelperctl ps   median $(median "${a_times[@]}") us"
echo "ps -e -o ...       median $(median "${b_times[@]}") us"
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
echo "ratio ours/ps      median $(median "${ratios[@]}")  (min $(head -1 <<<"$sorted"), max $(tail -1 <<<"$sorted"))"
"$ctl" --socket "$socket" quit >/dev/null 2>&1 || true
