#!/usr/bin/env bash
# Installs the packages of build/package/deb with apt as an operator would, uses them
# (the installed privhelperctl against the installed daemon, a program built with
# find_package(privhelper), the Python module), removes and purges them, and checks
# that the machine is as it was: none of their files or directories left, the group
# gone, dpkg's records clean. Whatever happens, the machine is put back. Run as root
# after scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
packages=(privhelper libprivhelper-dev python3-privhelper)
group=privhelper-client
state_dir=/var/lib/privhelper

say() { printf 'package_test: %s [%ss]\n' "$*" "$SECONDS"; }
fail() {
  printf 'package_test: FAIL: %s\n' "$*" >&2
  exit 1
}
# dpkg's two-letter state: "ii" installed, "rc" removed with its configuration, "un" or
# nothing when dpkg does not know it.
state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }
known() { case "$(state "$1")" in "" | un | pn) return 1 ;; *) return 0 ;; esac; }

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs packages"
shopt -s nullglob
debs=("$tree"/build/package/deb/*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq "${#packages[@]}" ] || fail "expected ${#packages[@]} packages in build/package/deb; run scripts/package.sh"
for p in "${packages[@]}"; do
  if known "$p"; then fail "$p is already on this machine ($(state "$p")): this test would remove it"; fi
done
if getent group "$group" >/dev/null; then had_group=yes; else had_group=no; fi
[ -e "$state_dir" ] && fail "$state_dir exists already"

# What the packages bring, and which of it (directories) was here before.
work=$(mktemp -d /tmp/privhelper-package-test.XXXXXX)
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed 's|^\./|/|; s|/$||' |
  grep -v '^$' | sort -u >"$work/paths"
: >"$work/new_paths"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    [ -d "$path" ] || fail "$path is on this machine already: a package would replace it"
  else
    echo "$path" >>"$work/new_paths"
  fi
done <"$work/paths"

daemon_pid=
bus_pid=
polkitd_pid=
polkit_rules=/etc/polkit-1/rules.d/00-privhelper-package-test.rules
cleanup() {
  local status=$?
  for pid in "$daemon_pid" "$polkitd_pid" "$bus_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$polkit_rules" /etc/privhelper/clients.d/package-test-desktop.conf
  for p in "${packages[@]}"; do
    if known "$p"; then dpkg --purge "$p" >/dev/null 2>&1 || true; fi
  done
  if [ "$had_group" = no ] && getent group "$group" >/dev/null; then groupdel "$group" || true; fi
  rm -f /etc/privhelper/clients.d/package-test-monitor.conf
  rm -rf "$work" "$state_dir"
  if [ "$status" -ne 0 ]; then say "failed; the machine is put back"; fi
  exit "$status"
}
trap cleanup EXIT

say "install with apt"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
for p in "${packages[@]}"; do
  [ "$(state "$p")" = ii ] || fail "$p is $(state "$p") after the install"
  [ -s "/usr/share/doc/$p/copyright" ] || fail "$p has no copyright file"
  dpkg --verify "$p" || fail "$p: installed files differ from the package"
done
getent group "$group" >/dev/null || fail "the group $group was not created"
for f in /usr/sbin/privhelperd /usr/bin/privhelperctl /usr/sbin/privhelper-power; do [ -x "$f" ] || fail "$f missing"; done
for f in /lib/systemd/system/privhelperd.socket /lib/systemd/system/privhelperd.service \
  /usr/share/man/man1/privhelperctl.1.gz /usr/share/man/man8/privhelperd.8.gz /usr/share/man/man8/privhelper-power.8.gz; do
  [ -f "$f" ] || fail "$f missing"
done
if [ ! -d /run/systemd/system ]; then
  # Not systemd's machine: the scripts must have left the units alone.
  [ ! -e /etc/systemd/system/sockets.target.wants/privhelperd.socket ] || fail "socket unit enabled without systemd"
fi

# An application's client file, as an administrator writes one: the packaged Python
# monitor example run by Debian's interpreter as root, granted the read commands only.
[ -d /etc/privhelper/clients.d ] || fail "the package made no /etc/privhelper/clients.d"
monitor_file=/etc/privhelper/clients.d/package-test-monitor.conf
printf '[Client]\nRequire = uid 0 and exe "%s"\nCommands = read\n' "$(readlink -f /usr/bin/python3)" >"$monitor_file"
chmod 0644 "$monitor_file"

# A desktop user's program, admitted through polkit: the package's actions, polkitd on a
# private system bus, and a rule that grants the user nobody and refuses everyone else.
polkitd=/usr/lib/polkit-1/polkitd
if [ -x "$polkitd" ]; then
  [ -f /usr/share/polkit-1/actions/org.privhelper.policy ] || fail "the package installed no polkit actions"
  cat >"$polkit_rules" <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.privhelper.") != 0) return;
  return subject.user == "nobody" ? polkit.Result.YES : polkit.Result.NO;
});
RULES
  chmod 0644 "$polkit_rules"
  cat >"$work/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/system_bus_socket</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
BUS
  # polkitd runs as its own user, and other users reach the daemon's socket: both live here.
  chmod 0711 "$work"
  dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" </dev/null >"$work/bus.log" 2>&1 &
  bus_pid=$!
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
  for _ in $(seq 100); do [ -S "$work/system_bus_socket" ] && break; sleep 0.1; done
  "$polkitd" --no-debug </dev/null >"$work/polkitd.log" 2>&1 &
  polkitd_pid=$!
  gdbus wait --address "$DBUS_SYSTEM_BUS_ADDRESS" --timeout 20 org.freedesktop.PolicyKit1 ||
    fail "polkitd took no name on the private bus: $(cat "$work/polkitd.log")"
fi

say "the installed daemon, socket-activated, and the installed privhelperctl"
socket="$work/privhelperd.sock"
systemd-socket-activate -l "$socket" ${DBUS_SYSTEM_BUS_ADDRESS:+-E DBUS_SYSTEM_BUS_ADDRESS} /usr/sbin/privhelperd \
  2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "nothing listens on $socket"
ctl() { /usr/bin/privhelperctl --socket "$socket" "$@"; }
name=$(ctl name 1) || fail "privhelperctl name 1"
[ "$name" = "$(ps -o comm= -p 1)" ] || fail "name of pid 1: privhelperctl says '$name', ps says '$(ps -o comm= -p 1)'"
ctl cpus >"$work/cpus" || fail "privhelperctl cpus"
grep -q . "$work/cpus" || fail "privhelperctl cpus printed nothing"
ctl top -b -n 1 -d 0.2 >"$work/top" || fail "privhelperctl top"
grep -q '^Tasks: ' "$work/top" || fail "privhelperctl top printed no frame"
# The live view loads the terminal library when it starts: the package names it, and
# the installed client draws with it.
dpkg-query -W -f='${Depends}' privhelper | grep -q libncursesw || fail "the package does not depend on libncursesw"
# So does the daemon libsystemd's bus, at its first polkit question.
dpkg-query -W -f='${Depends}' privhelper | grep -q libsystemd0 || fail "the package does not depend on libsystemd0"
printf q | TERM=xterm script -qec "/usr/bin/privhelperctl --socket $socket top -d 60" /dev/null >"$work/live" 2>&1 ||
  fail "privhelperctl top (live view): $(tail -c 300 "$work/live")"
grep -q 'PID USER' "$work/live" || fail "the live view drew no table"
# A copy of the client elsewhere is not the installed one: refused.
cp /usr/bin/privhelperctl "$work/privhelperctl"
set +e
"$work/privhelperctl" --socket "$socket" name 1 >/dev/null 2>&1
copy_status=$?
set -e
[ "$copy_status" -eq 4 ] || fail "a copy of privhelperctl was not refused (status $copy_status)"

# The client library, as a program of someone else's would use it.
config=$(dpkg -L libprivhelper-dev | grep '/privhelperConfig\.cmake$' || true)
if [ -n "$config" ]; then
  say "a program built with find_package(privhelper) against the installed library"
  cmake -S "$tree/tests/package/probe" -B "$work/probe" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/probe.log" 2>&1 ||
    { cat "$work/probe.log" >&2; fail "configuring the program with find_package(privhelper)"; }
  cmake --build "$work/probe" >>"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; fail "building the program"; }
  g++ -std=c++20 -o "$work/probe-pc" "$tree/tests/package/probe/main.cpp" $(pkg-config --cflags --libs privhelper) ||
    fail "building the program with pkg-config privhelper"
  # The packaged daemon admits the installed privhelperctl alone: this program is heard
  # and turned away, which is as far as it can go.
  for program in "$work/probe/probe" "$work/probe-pc"; do
    set +e
    outcome=$("$program" "$socket")
    probe_status=$?
    set -e
    [ "$probe_status" -eq 4 ] && [ "$outcome" = refused ] || fail "$program: status $probe_status, '$outcome'"
  done
elif [ -e "$tree/cmake/privhelperConfig.cmake.in" ]; then
  fail "libprivhelper-dev lacks the CMake package this tree builds"
else
  say "this tree has no installed client library yet: no find_package program to build"
fi

modules=$(dpkg -L python3-privhelper | grep '/dist-packages/privhelper/__init__\.py$' || true)
if [ -n "$modules" ]; then
  # Debian's interpreter: the package installs for it, whatever python3 comes first on PATH.
  say "the Python module imports from the package"
  (cd / && /usr/bin/python3 -c 'import privhelper, sys; sys.exit(0 if privhelper.__file__.startswith("/usr/lib/python3/") else 1)') ||
    fail "import privhelper from the package"
else
  say "this tree has no Python module yet: nothing to import"
fi

procmon=$(dpkg -L privhelper | grep '/examples/procmon\.py$' || true)
if [ -n "$procmon" ] && [ -n "$modules" ]; then
  say "the packaged monitor example, admitted through its clients.d file with the read commands only"
  monitor_out=$(cd / && /usr/bin/python3 "$procmon" "$socket") || fail "procmon.py: $monitor_out"
  printf '%s\n' "$monitor_out" | grep -qE '^ *1 ' || fail "procmon.py listed no pid 1: $monitor_out"
  printf '%s\n' "$monitor_out" | grep -q '^kill: privhelperd denied "kill"' || fail "procmon.py was not denied kill: $monitor_out"
  # The same interpreter without the file is refused.
  rm -f "$monitor_file"
  kill -HUP "$daemon_pid"
  for _ in $(seq 100); do
    (cd / && /usr/bin/python3 "$procmon" "$socket") >/dev/null 2>&1 || break
    sleep 0.1
  done
  if (cd / && /usr/bin/python3 "$procmon" "$socket") >/dev/null 2>&1; then fail "procmon.py admitted after its file went"; fi
fi
rm -f "$monitor_file"

if [ -n "$polkitd_pid" ]; then
  say "a desktop user's privhelperctl, admitted through polkit with the read commands only"
  # polkitd authorizes root for everything: the file comes in only now, by a reload.
  desktop_file=/etc/privhelper/clients.d/package-test-desktop.conf
  printf '[Client]\nRequire = polkit\nCommands = read\n' >"$desktop_file"
  chmod 0644 "$desktop_file"
  kill -HUP "$daemon_pid"
  # Other users reach the test's socket as they reach the installed one.
  chmod 0666 "$socket"
  as() {
    local uid=$1
    shift
    set +e
    setpriv --reuid="$uid" --regid="$uid" --clear-groups /usr/bin/privhelperctl --socket "$socket" "$@" \
      >"$work/as.out" 2>&1
    as_status=$?
    set -e
  }
  for _ in $(seq 100); do
    as 65534 name 1
    [ "$as_status" -eq 4 ] || break
    sleep 0.1
  done
  [ "$as_status" -eq 0 ] && [ "$(cat "$work/as.out")" = "$(ps -o comm= -p 1)" ] ||
    fail "nobody through polkit: status $as_status, $(cat "$work/as.out"); $(tail -n 5 "$work/daemon.log")"
  as 65534 kill 1 0
  [ "$as_status" -eq 7 ] || fail "nobody's kill through polkit: status $as_status (7, denied, expected): $(cat "$work/as.out")"
  # The rule grants nobody alone: another user is admitted by the file, and polkit's no
  # at its first read command denies it.
  as 1 name 1
  [ "$as_status" -eq 7 ] ||
    fail "uid 1 through polkit: status $as_status (7, denied, expected): $(cat "$work/as.out")"
  rm -f "$desktop_file"
fi

ctl quit || fail "privhelperctl quit"
for _ in $(seq 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$daemon_pid" 2>/dev/null && fail "the daemon did not end after quit"
wait "$daemon_pid" || fail "the daemon ended with status $?: $(cat "$work/daemon.log")"
daemon_pid=

say "remove, then purge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "${packages[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove"; }
[ ! -e /usr/sbin/privhelperd ] || fail "the daemon is still there after remove"
if [ "$had_group" = no ]; then
  getent group "$group" >/dev/null || fail "remove took the group: that is for purge"
fi
# What has no configuration is gone with remove; dpkg keeps the rest until purge.
[ "$(state privhelper)" = rc ] || fail "privhelper is $(state privhelper) after remove"
left=()
for p in "${packages[@]}"; do if known "$p"; then left+=("$p"); fi; done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${left[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge"; }

say "the machine is as it was"
for p in "${packages[@]}"; do known "$p" && fail "$p is still known to dpkg: $(state "$p")"; done
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left behind"; fi
done <"$work/new_paths"
if [ "$had_group" = no ] && getent group "$group" >/dev/null; then fail "the group $group is left behind"; fi
[ ! -e "$state_dir" ] || fail "$state_dir is left behind"
ls /var/lib/dpkg/info/ | grep -E '^(privhelper|libprivhelper-dev|python3-privhelper)[.:]' && fail "dpkg still has their records"
[ -z "$(dpkg --audit)" ] || fail "dpkg --audit: $(dpkg --audit)"
say "passed"
