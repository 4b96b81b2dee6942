#!/usr/bin/env bash
# The commands under the service unit's own restrictions, as far as they can be had
# without systemd as PID 1: its capability bounding set (read from the generated
# unit), no new privileges and its umask, applied with setpriv the way systemd applies
# them. First the kernel writes of processor control and of a tunable (each file given
# the value it already holds, so nothing changes), then the daemon end to end.
# usage: confined_commands.sh UNIT_FILE E2E_TEST_BINARY
set -euo pipefail
unit=$1
e2e=$2
command -v setpriv >/dev/null 2>&1 || { echo "SKIP: setpriv (util-linux) is not installed"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
[ -n "$caps" ] || { echo "no CapabilityBoundingSet= in $unit"; exit 1; }
umask_value=$(sed -n 's/^UMask=//p' "$unit")
bounding=-all
for cap in $caps; do
  cap=${cap#CAP_}
  bounding+=",+${cap,,}"
done
confine="umask ${umask_value:-0022}; exec setpriv --bounding-set=$bounding --inh-caps=-all --no-new-privs"
echo "confined: $confine"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The confinement is real: what root may do only by a capability left out now fails.
touch "$scratch/owned"
if sh -c "$confine chown 65534 '$scratch/owned'" 2>/dev/null; then
  echo "chown (CAP_CHOWN, not in the set) still works: nothing was confined"
  exit 1
fi

# Processor control: an online processor's online file, written 1.
for online in /sys/devices/system/cpu/cpu[1-9]*/online; do
  [ -f "$online" ] && [ "$(cat "$online")" = 1 ] || continue
  sh -c "$confine sh -c 'echo 1 > $online'" || { echo "cannot write $online confined"; exit 1; }
  echo "wrote 1 to $online"
  break
done
# A kernel tunable under /proc/sys, as the throttle writes one.
tunable=/proc/sys/vm/swappiness
value=$(cat "$tunable")
sh -c "$confine sh -c 'echo $value > $tunable'" || { echo "cannot write $tunable confined"; exit 1; }
echo "wrote $value to $tunable"

# The daemon end to end: records of another user's process, signals, renice, its
# realtime and nice scheduling, admission of root and refusal of nobody, tool runs, the
# escaped output and log line.
PRIVHELPER_E2E_CONFINE="$confine" "$e2e" --gtest_brief=1 --gtest_filter=\
'InspectTest.*:ToolsTest.*:DaemonTest.SignalsAndRenicesARealProcess:DaemonTest.SchedulingOfTheDaemonsThreads:'\
'DaemonTest.RefusedPeersAreClosedUnheardAndNamedInTheLog:DaemonTest.QuitFromTheOnlyPeerExitsZeroWithTheLogLines:'\
'CtlE2eTest.Kill*:CtlE2eTest.Renice*:CtlE2eTest.Info*:CtlE2eTest.Files*:CtlE2eTest.Args*:CtlE2eTest.Hostile*:'\
'CtlE2eTest.PowerStreams*:CtlE2eTest.BootRuns*'
