#!/usr/bin/env bash
# Builds and runs every test: the debug suite, a bounded stress run of the daemon, hostile
# tenants against it (two users made for the stage and removed after it), the
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency and
# end-to-end tests under ThreadSanitizer, the comparison harness briefly (built and run so
# it does not rot; no timing is judged), the frame decoder and dispatcher fuzzers for a
# minute each, the Debian packages built, installed and purged again, the same packages
# under a real systemd in a booted container, and scripts/run.sh in a fresh one. Run as
# root (the tests start the daemon, install the packages and boot the containers). The
# test suites run with the
# directory above this tree closed to every other user (scripts/private_parent.sh), as a
# clone in /root is: a test that runs a program as another user must not run it from here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${PRIVHELPER_FUZZ_SECONDS:-60}
stress_seconds=${PRIVHELPER_STRESS_SECONDS:-25}
tenants_seconds=${PRIVHELPER_TENANTS_SECONDS:-40}

step() { printf '\n==== %s\n' "$*"; }

step "debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
bash scripts/private_parent.sh ctest --preset debug -j "$jobs"

step "stress: every repeatable command from 65 peers for ${stress_seconds} s, then back to idle"
bash scripts/private_parent.sh build/debug/tests/privhelper_stress --seconds "$stress_seconds"

step "hostile tenants: two users and uid 65534 attack for ${tenants_seconds} s while root and an honest user are timed"
bash tests/stress/tenants.sh build/debug --seconds "$tenants_seconds"

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/private_parent.sh ctest --preset asan -j "$jobs"

step "ThreadSanitizer: every unit and end-to-end suite"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target privhelper_unit_tests privhelper_e2e_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Selected by label, so a new suite is in without naming it here. A test that cannot
# hold under the sanitizer says so itself and skips.
bash scripts/private_parent.sh ctest --preset tsan -j "$jobs" -L '^(unit|e2e)$'
unset TSAN_OPTIONS

step "comparison harness: built and run briefly (figures are judged by their ratios, not here)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target privhelper_compare
build/bench/bench/privhelper_compare --quick

step "frame decoder and dispatcher fuzzing (${fuzz_seconds} s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target frame_decoder_fuzz dispatcher_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus "$work/corpus"
build/fuzz/fuzz/frame_decoder_fuzz -max_total_time="$fuzz_seconds" -max_len=65536 \
  -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 12
cp -r fuzz/dispatcher_corpus "$work/dispatcher_corpus"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build/fuzz/fuzz/dispatcher_fuzz \
  -max_total_time="$fuzz_seconds" -dict=fuzz/dispatcher.dict -print_final_stats=1 \
  "$work/dispatcher_corpus" 2>&1 | tail -n 12

step "Debian packages: built, checked with lintian, installed with apt, used, purged"
bash scripts/package.sh
bash scripts/package_test.sh

step "the packages under a real systemd: a booted container (built once, kept under /var/cache)"
bash scripts/systemd_test.sh

step "scripts/run.sh on a fresh Debian 12: only what building and running need, the programs stripped"
bash scripts/run_test.sh

step "all test stages passed"
