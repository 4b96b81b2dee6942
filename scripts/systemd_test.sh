#!/usr/bin/env bash
# The packages under a real systemd: a Debian container booted with systemd-nspawn,
# systemd its PID 1, the three .debs of build/package/deb installed in it with apt, and
# from outside: socket activation and the journal, every command through the installed
# privhelperctl under the real unit with its effect checked, the audit trail, polkit
# started on demand for a desktop user, the status line, restart and faults, the
# unit's exposure rating, and the package's life cycle (upgrade while serving, an
# administrator's disable kept, remove, purge, the group drop-in).
#
# The container is built once per machine with debootstrap from the mirror apt uses,
# kept under $PRIVHELPER_CONTAINER_CACHE (/var/cache/privhelper-systemd-test) and built
# again when missing or broken; each run boots it with a throw-away overlay, so the kept
# tree never changes. The host's CPU directories are bound writable into the container
# for the hot-plug check; every CPU is put back online, and the container stopped,
# however the run ends. Run as root after scripts/package.sh.
#
#   PRIVHELPER_SYSTEMD_SUITES   Debian releases to boot (default "bookworm bullseye";
#                               one the mirror does not serve is skipped, saying so)
#   PRIVHELPER_SYSTEMD_HOTPLUG  0: the CPU directories are not bound, and set-cpus is not
#                               tried (a machine others are using meanwhile)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
me=systemd_test
. scripts/container.sh
cache=${PRIVHELPER_CONTAINER_CACHE:-/var/cache/privhelper-systemd-test}
suites=(${PRIVHELPER_SYSTEMD_SUITES:-bookworm bullseye})
packages=(privhelper libprivhelper-dev python3-privhelper)
group=privhelper-client
legacy=org.privhelper.helper.legacy
sock=/run/org.privhelper.helper.sock
cpu_dir=/sys/devices/system/cpu

[ "$(id -u)" -eq 0 ] || fail "run as root: it builds and boots a container"
for tool in debootstrap systemd-nspawn nsenter jq python3 ss; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap.sh installs it)"
done
shopt -s nullglob
debs=("$tree"/build/package/deb/*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq "${#packages[@]}" ] || fail "expected ${#packages[@]} packages in build/package/deb; run scripts/package.sh"

# One run at a time per cache: a rebuild must not pull a tree from under a booted one.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || fail "another run holds $cache/.lock"
work=$(mktemp -d /tmp/privhelper-systemd-test.XXXXXX)
# CPUs online before the run: the trap brings back every one of them.
online_before=$(cat "$cpu_dir/online")
restore_cpus() {
  local f
  for f in "$cpu_dir"/cpu[0-9]*/online; do
    [ "$(cat "$f" 2>/dev/null)" = 0 ] || continue
    echo 1 >"$f" 2>/dev/null || printf 'systemd_test: could not bring %s back online\n' "$f" >&2
  done
}
cleanup() {
  local status=$?
  stop_container
  restore_cpus
  [ "$(cat "$cpu_dir/online")" = "$online_before" ] ||
    printf 'systemd_test: CPUs online were %s, are %s\n' "$online_before" "$(cat "$cpu_dir/online")" >&2
  if [ "$status" -ne 0 ] && [ -s "$work/console.log" ]; then
    echo "systemd_test: the container's console, last lines:" >&2
    tail -n 20 "$work/console.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ctl() { in_ct /usr/bin/privhelperctl "$@"; }
unit_state() { in_ct systemctl show -p "$2" --value "$1"; }

# Installs the packages of /srv/debs/$1 (v1, v2, v3) with apt.
install_debs() {
  local log=$work/apt.log
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /srv/debs/$1/*.deb' sh "$1" \
    >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "apt-get install of the $1 packages"; }
}
dpkg_state() { in_ct dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }
journal() { in_ct journalctl -b -q --no-pager -o cat -t privhelperd; }
listening() { [ "$(unit_state privhelperd.socket ActiveState)" = active ] && in_ct test -S "$sock"; }
served() { [ "$(unit_state privhelperd.service ActiveState)" = active ]; }
not_served() { [ "$(unit_state privhelperd.service ActiveState)" != active ]; }
# What `systemctl status privhelperd.socket` says on its Active: line, "active (listening)".
socket_status() { in_ct systemctl status --no-pager privhelperd.socket | sed -n 's/^ *Active: \([a-z]* ([a-z]*)\).*/\1/p'; }

# --- 1. Socket activation and the journal -----------------------------------------
check_activation() {
  say "1. socket activation and the journal"
  poll 10 listening || fail "the socket does not listen after the install"
  [ "$(unit_state privhelperd.socket UnitFileState)" = enabled ] || fail "the socket unit is not enabled after the install"
  not_served || fail "the service runs before any client"
  [ "$(socket_status)" = "active (listening)" ] || fail "systemctl status privhelperd.socket before any client: $(socket_status)"
  local name
  name=$(ctl name 1) || fail "privhelperctl name 1"
  [ "$name" = systemd ] || fail "name of pid 1 is '$name', not systemd"
  served || fail "the first client did not start the service"
  # systemd's word for a socket whose service it has started: "running", until it ends.
  [ "$(socket_status)" = "active (running)" ] || fail "systemctl status privhelperd.socket while served: $(socket_status)"
  poll 10 eval 'journal | grep -q "^Starting: /usr/sbin/privhelperd"' || {
    journal >&2
    fail "no 'Starting:' line in journalctl -t privhelperd"
  }
}

# --- 2. Every command under the real unit, each with its effect -----------------------
# A field of a record that privhelperctl --json raw printed as {"$data": HEX}:
# record_field JSON KEY OFFSET FORMAT (python struct format, little-endian).
record_field() {
  python3 -c '
import json, struct, sys
reply = json.loads(sys.argv[1])
data = bytes.fromhex(reply[sys.argv[2]]["$data"])
print(struct.unpack_from("<" + sys.argv[4], data, int(sys.argv[3]))[0])' "$@"
}
raw() { ctl --json raw "$1"; }

# setcpucount: CPU 1 really goes offline, then online again ($1: CPUs online before).
check_hotplug() {
  local count=$1 online
  online=$(in_ct cat "$cpu_dir/online")
  if [ "${PRIVHELPER_SYSTEMD_HOTPLUG:-1}" = 0 ]; then
    say "   set-cpus: PRIVHELPER_SYSTEMD_HOTPLUG=0: not tried"
    return 0
  fi
  if [ -w "$cpu_dir/cpu1/online" ] && [ "$(cat "$cpu_dir/cpu1/online")" = 1 ]; then
    # The kernel may refuse for a while (EBUSY while other programs' deadline
    # reservations would not fit, docs/linux.md) and the reply is "OK" either way:
    # tries for a few seconds.
    local try=0
    stop_cpu1() {
      try=$((try + 1))
      ctl set-cpus 1 >/dev/null || fail "privhelperctl set-cpus 1"
      [ "$(in_ct cat "$cpu_dir/cpu1/online")" = 0 ]
    }
    if ! poll 5 stop_cpu1; then
      # The control: the host's root, outside any sandbox, writes the same file.
      if echo 0 2>"$work/offline.err" >"$cpu_dir/cpu1/online"; then
        echo 1 >"$cpu_dir/cpu1/online"
        fail "CPU 1 still online after set-cpus 1 ($try tries), though the host's root can stop it"
      fi
      say "   set-cpus: the kernel refuses to stop CPU 1 to the host's root as well ($(cat "$work/offline.err")): not the unit; not checked in this run"
      return 0
    fi
    [ "$try" = 1 ] || say "   set-cpus 1 took $try tries"
    ctl --json cpus >"$work/cpus1" || fail "privhelperctl cpus"
    [ "$(jq .logical_cpu "$work/cpus1")" = 1 ] && [ "$(jq '.processors[1].running' "$work/cpus1")" = false ] ||
      fail "cpus after set-cpus 1: $(jq -c . "$work/cpus1")"
    ctl set-cpus "$count" >/dev/null || fail "privhelperctl set-cpus $count"
    [ "$(in_ct cat "$cpu_dir/cpu1/online")" = 1 ] || fail "CPU 1 not back online after set-cpus $count"
    say "   set-cpus: CPU 1 went offline and came back ($online)"
  else
    say "   set-cpus: this machine has no CPU 1 that can go offline: not tried"
  fi
}

check_commands() {
  say "2. every command through the installed client under the unit"
  # A process of another user, holding a file open, with an argument and a variable.
  in_ct systemd-run --quiet --unit=privhelper-target --uid=65534 --gid=65534 \
    -E PRIVHELPER_MARK=target -- /bin/sh -c 'exec 3</etc/hostname; exec /bin/sleep 1000' ||
    fail "systemd-run of the target process"
  local pid=
  target_up() {
    pid=$(unit_state privhelper-target.service MainPID)
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(in_ct cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]
  }
  poll 10 target_up || fail "the target process did not start"

  # pidname
  [ "$(ctl name "$pid")" = sleep ] || fail "pidname of the target"
  # arguments: executable, arguments and environment
  ctl args "$pid" >"$work/args" || fail "privhelperctl args"
  grep -q '/bin/sleep' "$work/args" && grep -q 1000 "$work/args" && grep -q 'PRIVHELPER_MARK=target' "$work/args" ||
    { cat "$work/args" >&2; fail "arguments of the target: no executable, argument or variable"; }
  # pidfiles
  local held
  held=$(in_ct readlink "/proc/$pid/fd/3")
  ctl files "$pid" >"$work/files" || fail "privhelperctl files"
  grep -qF "$held" "$work/files" || { cat "$work/files" >&2; fail "open files of the target lack $held"; }
  # pidinfo, taskallinfo: the BSD record's pid, effective uid and name
  local reply
  reply=$(raw "{\"pidinfo\":\"\",\"pid\":$pid}") || fail "pidinfo"
  [ "$(record_field "$reply" pidinfo 12 I)" = "$pid" ] && [ "$(record_field "$reply" pidinfo 20 I)" = 65534 ] &&
    [ "$(record_field "$reply" pidinfo 48 5s)" = "b'sleep'" ] || fail "pidinfo of the target: $reply"
  reply=$(raw "{\"taskallinfo\":\"\",\"pid\":$pid}") || fail "taskallinfo"
  [ "$(record_field "$reply" taskallinfo 12 I)" = "$pid" ] && [ "$(record_field "$reply" taskallinfo 20 I)" = 65534 ] ||
    fail "taskallinfo of the target: $reply"
  # taskinfo: resident size against /proc/PID/statm (pages), within 25 %
  reply=$(raw "{\"taskinfo\":\"\",\"pid\":$pid}") || fail "taskinfo"
  local rss pages page
  rss=$(record_field "$reply" taskinfo 8 Q)
  pages=$(in_ct cut -d' ' -f2 "/proc/$pid/statm")
  page=$(getconf PAGESIZE)
  awk -v a="$rss" -v b=$((pages * page)) 'BEGIN { exit !(b > 0 && a > 0.75 * b && a < 1.25 * b) }' ||
    fail "taskinfo resident size $rss, /proc says $((pages * page))"
  # rusage: a whole record
  reply=$(raw "{\"rusage\":\"\",\"pid\":$pid}") || fail "rusage"
  [ "$(jq -r '.result' <<<"$reply")" = 1 ] && [ "$(jq -r '.rusage["$data"] | length' <<<"$reply")" = 464 ] ||
    fail "rusage of the target: $reply"
  # regioninfo: the lowest mapping's start offset and protection, against /proc/PID/maps
  reply=$(raw "{\"regioninfo\":\"\",\"pid\":$pid}") || fail "regioninfo"
  local first perms prot=0
  first=$(in_ct head -n 1 "/proc/$pid/maps")
  perms=$(awk '{ print $2 }' <<<"$first")
  [[ $perms == r* ]] && prot=$((prot | 1))
  [[ $perms == ?w* ]] && prot=$((prot | 2))
  [[ $perms == ??x* ]] && prot=$((prot | 4))
  [ "$(record_field "$reply" regioninfo 0 I)" = "$prot" ] || fail "regioninfo protection: $reply, maps: $first"
  # setpriority: the nice value ps's source shows
  ctl renice "$pid" 7 >/dev/null || fail "privhelperctl renice"
  [ "$(in_ct awk '{ print $19 }' "/proc/$pid/stat")" = 7 ] || fail "the target's nice value is not 7 after renice"
  # kill: the process ends
  ctl kill "$pid" TERM >/dev/null || fail "privhelperctl kill"
  poll 10 eval '! in_ct test -e /proc/'"$pid" || fail "the target lives on after kill"

  # requestcpuinfo, isrunning: against the container's sysfs
  ctl --json cpus >"$work/cpus" || fail "privhelperctl cpus"
  local online
  online=$(in_ct cat "$cpu_dir/online")
  local count running
  count=$(python3 -c '
import sys
print(sum(int(b) - int(a) + 1 if "-" in r else 1
          for r in sys.argv[1].split(",") for a, _, b in [r.partition("-")]))' "$online")
  running=$(jq '[.processors[] | select(.running)] | length' "$work/cpus")
  [ "$(jq .logical_cpu "$work/cpus")" = "$count" ] && [ "$running" = "$count" ] ||
    fail "cpus: $(jq -c . "$work/cpus"), the container's sysfs says online $online"
  check_hotplug "$count"
  # throttle: fails on Linux, and says why in the journal
  if ctl throttle on >/dev/null 2>&1; then fail "throttle succeeded"; fi
  poll 10 eval 'journal | grep -q "sysctlbyname(debug.lowpri_throttle_enabled): No such file or directory"' ||
    fail "no throttle line in the journal"
  # powermetrics: the sampler's output read through the descriptor of the reply
  ctl power --interval 200 >"$work/power" || fail "privhelperctl power"
  grep -q '^sample 1 ' "$work/power" && grep -q '^busy all ' "$work/power" ||
    { cat "$work/power" >&2; fail "the sampler's output"; }
  # applyboot: the script runs as root, with the unit's umask, and is logged
  in_ct sh -c 'printf "#!/bin/sh\nprintf \"%%s|\" \"\$@\" >/var/tmp/privhelper-boot.out\nid -u >>/var/tmp/privhelper-boot.out\necho \"<3>boot probe says \$1\"\n" >/usr/local/sbin/privhelper-boot-probe && chmod 755 /usr/local/sbin/privhelper-boot-probe'
  ctl boot /usr/local/sbin/privhelper-boot-probe a 'b c' d e >/dev/null || fail "privhelperctl boot"
  [ "$(in_ct cat /var/tmp/privhelper-boot.out)" = "a|b c|d|e|0" ] || fail "the boot script's output: $(in_ct cat /var/tmp/privhelper-boot.out)"
  [ "$(in_ct stat -c %a /var/tmp/privhelper-boot.out)" = 600 ] || fail "the boot script's file is not mode 600 (UMask=0077)"
  poll 10 eval 'journal | grep -qxF "cmd: \"/usr/local/sbin/privhelper-boot-probe\" \"a\" \"b c\" \"d\" \"e\""' || { journal >&2; fail "no 'cmd:' line in the journal"; }
  # What the script prints is the journal's under its own identifier, at info: its
  # level prefix is text, not a priority.
  child_line() { in_ct journalctl -b -q --no-pager -o json -t privhelperd-child | jq -r 'select(.MESSAGE == "<3>boot probe says a") | .PRIORITY'; }
  poll 10 eval '[ "$(child_line)" = 6 ]' ||
    fail "the boot script's output is not in journalctl -t privhelperd-child at priority 6: $(child_line)"
  # deletehelper: a real unit file, running, removed with daemon-reload
  in_ct sh -c "printf '#!/bin/sh\nexec sleep 1000\n' >/usr/libexec/$legacy && chmod 755 /usr/libexec/$legacy &&
    printf '[Service]\nExecStart=/usr/libexec/$legacy\n' >/etc/systemd/system/$legacy.service &&
    systemctl daemon-reload && systemctl start $legacy.service"
  [ "$(unit_state "$legacy.service" ActiveState)" = active ] || fail "the legacy unit did not start"
  [ "$(ctl remove-legacy)" = "Legacy helper deleted" ] || fail "privhelperctl remove-legacy"
  in_ct test ! -e "/etc/systemd/system/$legacy.service" || fail "the legacy unit file is left"
  in_ct test ! -e "/usr/libexec/$legacy" || fail "the legacy program is left"
  [ "$(unit_state "$legacy.service" LoadState)" = not-found ] || fail "systemd still knows the legacy unit"
  [ "$(unit_state "$legacy.service" ActiveState)" = inactive ] || fail "the legacy unit still runs"
  [ "$(ctl remove-legacy)" = "No legacy helper" ] || fail "a second remove-legacy found something"
  # quit: the daemon ends, the socket stays
  ctl quit || fail "privhelperctl quit"
  poll 15 not_served || fail "the daemon did not end after quit"
  listening || fail "the socket does not listen after quit"
  poll 10 eval '[ "$(socket_status)" = "active (listening)" ]' || fail "systemctl status privhelperd.socket after quit: $(socket_status)"
  say "   systemctl status privhelperd.socket: active (listening) with no daemon, active (running) while one serves"
  [ "$(ctl name 1)" = systemd ] || fail "no daemon started again after quit"
}

# --- 2b. The audit trail and environments kept apart ----------------------------------
# A kill by a client that a policy file admits is found in the journal by its fields,
# naming the client's executable and the file; the same client, granted `read` without
# `environment`, never sees a root process's environment, which the built-in client does.
check_audit() {
  say "2b. the audit trail in the journal; environments kept apart"
  local conf=/etc/privhelper/clients.d/audit-probe.conf
  in_ct sh -c "mkdir -p /etc/privhelper/clients.d && printf '[Client]\nRequire = uid 65534 and exe \"/usr/bin/privhelperctl\"\nCommands = read control\n' >$conf && chmod 644 $conf"
  in_ct systemd-run --quiet --unit=privhelper-audit-target --uid=65534 --gid=65534 -- /bin/sleep 1000 ||
    fail "systemd-run of the audit target"
  in_ct systemd-run --quiet --unit=privhelper-secret -E PRIVHELPER_TEST_SECRET=s3cret-root -- /bin/sleep 1000 ||
    fail "systemd-run of the root process with a secret"
  local target= secret=
  both_up() {
    target=$(unit_state privhelper-audit-target.service MainPID)
    secret=$(unit_state privhelper-secret.service MainPID)
    [ -n "$target" ] && [ "$target" != 0 ] && [ "$(in_ct cat "/proc/$target/comm" 2>/dev/null)" = sleep ] &&
      [ -n "$secret" ] && [ "$secret" != 0 ] && [ "$(in_ct cat "/proc/$secret/comm" 2>/dev/null)" = sleep ]
  }
  poll 10 both_up || fail "the audit target or the root process did not start"
  # A running daemon reloads on SIGHUP; a new one reads the file at start.
  ctl name 1 >/dev/null || fail "privhelperctl name 1"
  in_ct systemctl kill -s HUP privhelperd.service
  as_nobody() { in_ct setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/privhelperctl "$@"; }
  poll 10 eval 'as_nobody name 1 >/dev/null 2>&1' || fail "the policy file does not admit uid 65534"
  as_nobody kill "$target" KILL >/dev/null || fail "privhelperctl kill as uid 65534"
  local entry=
  found() {
    entry=$(in_ct journalctl -b -q --no-pager -o json PRIVHELPER_COMMAND=kill "PRIVHELPER_ARG_PID=$target" | tail -n 1)
    [ -n "$entry" ] && jq -e --arg conf "$conf" '
      .SYSLOG_IDENTIFIER == "privhelperd-audit" and .MESSAGE_ID == "28f98e78ad0f4a8b9cd58c269703939a" and
      .PRIVHELPER_CLIENT_UID == "65534" and .PRIVHELPER_CLIENT_EXE == "/usr/bin/privhelperctl" and
      .PRIVHELPER_ADMITTED_BY == $conf and .PRIVHELPER_ARG_SIGNAL == "9" and .PRIVHELPER_OUTCOME == "kill=0" and
      (.PRIVHELPER_CLIENT_START | test("^[0-9]+$"))' <<<"$entry" >/dev/null
  }
  poll 10 found || fail "journalctl PRIVHELPER_COMMAND=kill does not name the client and its file: ${entry:-nothing}"
  say "   journalctl PRIVHELPER_COMMAND=kill: $(jq -r .MESSAGE <<<"$entry")"
  # Denied (tools is not granted), and found by its own id.
  local status=0
  as_nobody remove-legacy >/dev/null 2>&1 || status=$?
  [ "$status" = 7 ] || fail "remove-legacy as uid 65534: status $status, not denied (7)"
  poll 10 eval 'in_ct journalctl -b -q --no-pager -o cat MESSAGE_ID=b4ab5ab447ad4e3392acc3807f1d2ff9 PRIVHELPER_CLIENT_UID=65534 | grep -q "^denied deletehelper; "' ||
    fail "no audit entry for the denied remove-legacy"
  # Environments: the built-in client sees the secret, the `read` client does not.
  ctl args "$secret" | grep -q 'PRIVHELPER_TEST_SECRET=s3cret-root' || fail "the built-in client lacks the root process's environment"
  as_nobody args "$secret" >"$work/nobody-args" || fail "privhelperctl args as uid 65534"
  grep -q '/bin/sleep' "$work/nobody-args" || { cat "$work/nobody-args" >&2; fail "uid 65534 got no arguments"; }
  if grep -q 'PRIVHELPER_TEST_SECRET' "$work/nobody-args"; then fail "root's environment reached a client without environment"; fi
  say "   root's environment: shown to the built-in client, not to uid 65534 granted read"
  in_ct systemctl stop privhelper-audit-target.service privhelper-secret.service 2>/dev/null || true
  in_ct rm -f "$conf"
  in_ct systemctl kill -s HUP privhelperd.service
}

# --- 2c. polkit started on demand, and asked about a set only when a command needs it ---
# polkitd installed and stopped (Debian's polkit.service is static: D-Bus activation alone
# starts it); a desktop user that a `Require = polkit` file admits with read and control,
# and a rule that grants that user read at once and control only with an administrator's
# password, logging each question it is asked. `ps` is served at once with polkitd started
# by the daemon's question, and polkit never hears of control; a kill then is asked about.
desktop_user=privdesk
desktop_conf=/etc/privhelper/clients.d/desktop.conf
as_desktop() { in_ct setpriv --reuid="$desktop_user" --regid="$desktop_user" --clear-groups /usr/bin/privhelperctl "$@"; }
# The actions the rule was asked about, one line per question. polkitd's own output goes
# to /dev/null (--no-debug): the rule tells the journal through logger.
rule_asked() { in_ct journalctl -b -q --no-pager -o cat -t privhelper-desktop-rule | sed -n 's/^asked //p'; }

check_polkit() {
  say "2c. polkit: started on demand by the daemon's question, asked only about the set a command needs"
  local rules=/etc/polkit-1/rules.d/50-privhelper-desktop.rules
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-download --no-install-recommends polkitd' \
    >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install polkitd"; }
  in_ct useradd --no-create-home --shell /bin/sh "$desktop_user" || fail "useradd $desktop_user"
  in_ct sh -c "cat >$rules" <<RULES
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.privhelper.") != 0 || subject.user != "$desktop_user") return polkit.Result.NOT_HANDLED;
  polkit.spawn(["/usr/bin/logger", "-t", "privhelper-desktop-rule", "asked " + action.id]);
  return action.id == "org.privhelper.read" ? polkit.Result.YES : polkit.Result.AUTH_ADMIN;
});
RULES
  in_ct sh -c "printf '[Client]\nRequire = polkit\nCommands = read control\n' >$desktop_conf && chmod 644 $desktop_conf $rules"
  # A new daemon reads the file at start; polkitd stopped after its package started it.
  in_ct systemctl stop privhelperd.service polkit.service 2>/dev/null
  [ "$(unit_state polkit.service UnitFileState)" = static ] || fail "polkit.service is $(unit_state polkit.service UnitFileState), not static"
  [ "$(unit_state polkit.service ActiveState)" = inactive ] || fail "polkitd still runs after systemctl stop polkit"

  local status=0 started ms
  started=$(date +%s%N)
  as_desktop ps >"$work/desktop-ps" 2>&1 || status=$?
  ms=$((($(date +%s%N) - started) / 1000000))
  [ "$status" = 0 ] || fail "ps as $desktop_user through polkit: status $status, $(head -n 5 "$work/desktop-ps")"
  grep -qE '^ *1 .*systemd' "$work/desktop-ps" || { head -n 5 "$work/desktop-ps" >&2; fail "ps as $desktop_user lists no pid 1"; }
  [ "$(unit_state polkit.service ActiveState)" = active ] || fail "ps was served, but polkitd does not run"
  # Far below privhelperctl's 10 s: no question waited for a password nobody types.
  [ "$ms" -lt 5000 ] || fail "ps as $desktop_user took $ms ms"
  poll 10 eval 'rule_asked | grep -qx org.privhelper.read' || fail "polkit's rule was never asked about read"
  [ "$(rule_asked | sort -u | tr '\n' ' ')" = "org.privhelper.read " ] ||
    fail "ps asked polkit about more than read: $(rule_asked | tr '\n' ' ')"
  say "   ps as $desktop_user: $(grep -c . "$work/desktop-ps") lines in $ms ms, polkitd started on demand, asked: $(rule_asked | sort | uniq -c | awk '{ printf "%s x%s ", $2, $1 }')"

  # control needs a password and no agent can ask for one: the kill is denied, and polkit
  # was asked at that command.
  status=0
  as_desktop kill 1 0 >"$work/desktop-kill" 2>&1 || status=$?
  [ "$status" = 7 ] || fail "kill as $desktop_user: status $status (7, denied, expected): $(cat "$work/desktop-kill")"
  poll 10 eval 'rule_asked | grep -qx org.privhelper.control' || fail "the denied kill never asked polkit about control"
  local uid entry=
  uid=$(in_ct id -u "$desktop_user")
  denial() {
    entry=$(in_ct journalctl -b -q --no-pager -o json MESSAGE_ID=b4ab5ab447ad4e3392acc3807f1d2ff9 \
      PRIVHELPER_COMMAND=kill "PRIVHELPER_CLIENT_UID=$uid" | tail -n 1)
    [ -n "$entry" ] && jq -e --arg conf "$desktop_conf" '.PRIVHELPER_ADMITTED_BY == $conf' <<<"$entry" >/dev/null
  }
  poll 10 denial || fail "no audit entry names the denied kill and $desktop_conf: ${entry:-nothing}"
  say "   kill as $desktop_user: denied (7) once polkit was asked about control, the one question that needs a password; audit: $(jq -r .MESSAGE <<<"$entry")"
}

# --- 2d. The status: systemctl status and privhelperctl status name the connected clients --
check_status() {
  say "2d. the status line under systemctl status, and privhelperctl status"
  # The desktop user's live view holds a connection open while root asks.
  in_ct systemd-run --quiet --unit=privhelper-viewer --uid="$desktop_user" -p StandardOutput=null \
    -- /usr/bin/privhelperctl top -b -d 2 -n 150 || fail "systemd-run of the viewer"
  local viewer= line=
  viewer_up() {
    viewer=$(unit_state privhelper-viewer.service MainPID)
    [ -n "$viewer" ] && [ "$viewer" != 0 ] &&
      line=$(in_ct systemctl status --no-pager privhelperd.service | sed -n 's/^ *Status: "\(.*\)"$/\1/p') &&
      [[ $line == "1 client connected, "* ]]
  }
  poll 10 viewer_up || fail "systemctl status privhelperd shows no connected client: '${line:-no Status: line}'"
  say "   systemctl status privhelperd: Status: \"$line\""
  local uid
  uid=$(in_ct id -u "$desktop_user")
  ctl status >"$work/status" || fail "privhelperctl status"
  grep -qE "^ *$viewer +$uid .* $desktop_conf +/usr/bin/privhelperctl\$" "$work/status" ||
    { cat "$work/status" >&2; fail "privhelperctl status does not list the viewer $viewer"; }
  ctl --json status >"$work/status.json" || fail "privhelperctl --json status"
  jq -e --argjson pid "$viewer" --argjson uid "$uid" --arg conf "$desktop_conf" '
    (.summary | startswith("2 clients connected, ")) and
    ([.connections[] | select(.pid == $pid and .uid == $uid and .admitted_by == $conf and
      .executable == "/usr/bin/privhelperctl" and .served > 0)] | length == 1) and
    ([.connections[] | select(.uid == 0 and .admitted_by == "built-in")] | length == 1)' "$work/status.json" >/dev/null ||
    fail "privhelperctl --json status: $(jq -c . "$work/status.json")"
  say "   privhelperctl status (and --json): $(grep -E "^ *$viewer " "$work/status" | tr -s ' ')"
  in_ct systemctl stop privhelper-viewer.service 2>/dev/null || true
  in_ct rm -f "$desktop_conf"
  in_ct systemctl kill -s HUP privhelperd.service 2>/dev/null || true
}

# The journal's transport of each line of `journalctl -t privhelperd` equal to $1.
transports_of() {
  in_ct journalctl -b -q --no-pager -o json -t privhelperd |
    jq -r --arg m "$1" 'select(.MESSAGE == $m) | ._TRANSPORT'
}

# With journald's /dev/log the lines come through syslog; with nothing at /dev/log (as in a
# container without a syslog daemon) through standard error. Each once.
check_log_sinks() {
  say "1. the log lines through syslog, and through standard error where /dev/log is gone"
  local line='cmd: "/usr/local/sbin/privhelper-boot-probe" "a" "b c" "d" "e"'
  [ "$(transports_of "$line")" = syslog ] || fail "the boot script's line came as: $(transports_of "$line" | tr '\n' ' ')"
  in_ct sh -c 'mkdir -p /run/systemd/system/privhelperd.service.d &&
    printf "[Service]\nBindReadOnlyPaths=/dev/null:/dev/log\n" >/run/systemd/system/privhelperd.service.d/no-log.conf &&
    systemctl daemon-reload && systemctl stop privhelperd.service 2>/dev/null'
  ctl boot /usr/local/sbin/privhelper-boot-probe no syslog here 1 >/dev/null || fail "privhelperctl boot without /dev/log"
  line='cmd: "/usr/local/sbin/privhelper-boot-probe" "no" "syslog" "here" "1"'
  poll 10 eval '[ -n "$(transports_of "$line")" ]' || fail "no line in the journal without /dev/log"
  [ "$(transports_of "$line")" = stdout ] || fail "without /dev/log the line came as: $(transports_of "$line" | tr '\n' ' ')"
  in_ct sh -c 'rm -r /run/systemd/system/privhelperd.service.d && systemctl daemon-reload &&
    systemctl stop privhelperd.service 2>/dev/null'
  say "   through syslog with journald's /dev/log, through standard error without it: once each"
}

# --- 3. Restart and faults ------------------------------------------------------------
# The accept queue of the container's socket (its PID 1 holds it) as the host sees it:
# the container shares the host's network namespace, where other sockets of that path
# may listen too.
queued() { ss -xlpH "src $sock" | awk -v p="pid=$leader," 'index($0, p) { print $3; exit }'; }

check_faults() {
  say "3. restart and faults"
  served || ctl name 1 >/dev/null
  local old_pid new_pid i
  old_pid=$(unit_state privhelperd.service MainPID)
  # Clients queued while the daemon is stopped are all served by the restarted one.
  in_ct systemctl kill -s STOP privhelperd.service
  local clients=()
  for i in 1 2 3 4 5; do
    (
      status=0
      ctl --timeout 30 name 1 >"$work/queued.$i" 2>&1 || status=$?
      echo "$status" >>"$work/queued.$i"
    ) &
    clients+=($!)
  done
  poll 15 eval '[ "$(queued)" -ge 5 ] 2>/dev/null' || fail "5 clients are not queued on the socket (queue: $(queued))"
  in_ct systemctl restart privhelperd.service || fail "systemctl restart"
  wait "${clients[@]}"
  for i in 1 2 3 4 5; do
    [ "$(cat "$work/queued.$i")" = "$(printf 'systemd\n0')" ] || fail "queued client $i: $(cat "$work/queued.$i")"
  done
  new_pid=$(unit_state privhelperd.service MainPID)
  [ "$new_pid" != "$old_pid" ] && [ "$new_pid" != 0 ] || fail "the restart made no new daemon"
  listening || fail "the socket is gone after restart"
  say "   restart: 5 queued clients served by the new daemon"

  # SIGKILL: the next client starts a new daemon.
  in_ct systemctl kill -s KILL privhelperd.service
  poll 15 not_served || fail "the killed daemon's service stays active"
  [ "$(ctl name 1)" = systemd ] || fail "no new daemon after SIGKILL"
  new_pid=$(unit_state privhelperd.service MainPID)
  [ "$new_pid" != 0 ] || fail "no daemon runs after the client"
  say "   SIGKILL: the next client started daemon $new_pid"

  # Reload: no run-time configuration today, so it must be refused and harmless.
  if [ -n "$(unit_state privhelperd.service ExecReload)" ]; then
    in_ct systemctl reload privhelperd.service || fail "systemctl reload"
    say "   reload: ExecReload ran"
  else
    if in_ct systemctl reload privhelperd.service 2>"$work/reload.err"; then fail "reload accepted without ExecReload"; fi
    say "   reload: refused ($(head -n 1 "$work/reload.err"))"
  fi
  [ "$(unit_state privhelperd.service MainPID)" = "$new_pid" ] || fail "reload replaced the daemon"
  [ "$(ctl name 1)" = systemd ] || fail "the daemon does not serve after reload"

  # The socket stopped: clients are refused cleanly (status 3), the socket file is gone.
  in_ct systemctl stop privhelperd.socket
  not_served || fail "the service outlives its socket"
  in_ct test ! -e "$sock" || fail "the socket file is left after stop"
  local status=0
  ctl name 1 >/dev/null 2>"$work/stopped.err" || status=$?
  [ "$status" = 3 ] || fail "a client of the stopped socket: status $status, $(cat "$work/stopped.err")"
  in_ct systemctl start privhelperd.socket
  poll 10 listening || fail "the socket does not listen again"
  [ "$(ctl name 1)" = systemd ] || fail "no daemon after the socket started again"
  say "   socket stopped: client refused with status 3; started again: served"
}

# --- 5. The exposure rating under the running systemd ---------------------------------
check_rating() {
  say "5. systemd-analyze security inside the booted system"
  local online offline
  online=$(in_ct systemd-analyze security privhelperd.service 2>&1 | sed -n 's/.*Overall exposure level for privhelperd.service: \([0-9.]*\).*/\1/p')
  offline=$(systemd-analyze security --offline=yes "$tree/build/package/privhelperd.service" 2>&1 |
    sed -n 's/.*Overall exposure level for privhelperd.service: \([0-9.]*\).*/\1/p')
  [ -n "$online" ] || fail "no rating from systemd-analyze security inside the container"
  [ -n "$offline" ] || fail "no offline rating of build/package/privhelperd.service"
  [ "$online" = "$offline" ] || fail "rated $online under systemd, $offline offline"
  say "   rated $online booted, $offline offline"
}

# --- 4. The package's life cycle ---------------------------------------------------
check_life_cycle() {
  say "4. upgrade while serving, an administrator's disable, remove, purge"
  local v1 v2 v3
  v1=$(dpkg_state privhelper)
  [ "$v1" = ii ] || fail "privhelper is $v1"
  # A boot script that runs while the upgrade replaces the files.
  in_ct sh -c 'printf "#!/bin/sh\necho started >/var/tmp/privhelper-slow.out\nsleep 4\necho done >>/var/tmp/privhelper-slow.out\n" >/usr/local/sbin/privhelper-slow && chmod 755 /usr/local/sbin/privhelper-slow'
  (
    status=0
    ctl --timeout 60 boot /usr/local/sbin/privhelper-slow a b c d >"$work/slow.out" 2>&1 || status=$?
    echo "$status" >>"$work/slow.out"
  ) &
  local slow=$!
  poll 10 in_ct test -s /var/tmp/privhelper-slow.out || fail "the slow boot script did not start"
  install_debs v2
  wait "$slow" || true
  [ "$(tail -n 1 "$work/slow.out")" = 0 ] || fail "the client served during the upgrade: $(cat "$work/slow.out")"
  [ "$(in_ct cat /var/tmp/privhelper-slow.out)" = "$(printf 'started\ndone')" ] || fail "the boot script did not finish during the upgrade"
  v2=$(in_ct dpkg-query -W -f='${Version}' privhelper)
  [ "$v2" = "$version2" ] || fail "privhelper is $v2 after the upgrade, not $version2"
  poll 10 listening || fail "the socket does not listen after the upgrade"
  [ "$(unit_state privhelperd.socket UnitFileState)" = enabled ] || fail "the upgrade disabled the socket"
  [ "$(ctl name 1)" = systemd ] || fail "not served after the upgrade"
  say "   upgraded to $v2 while a client was served"

  in_ct systemctl disable --now privhelperd.socket >/dev/null 2>&1
  install_debs v3
  v3=$(in_ct dpkg-query -W -f='${Version}' privhelper)
  [ "$v3" = "$version3" ] || fail "privhelper is $v3, not $version3"
  [ "$(unit_state privhelperd.socket UnitFileState)" = disabled ] || fail "the upgrade enabled the socket the administrator disabled"
  [ "$(unit_state privhelperd.socket ActiveState)" = inactive ] || fail "the upgrade started the socket the administrator stopped"
  say "   the administrator's disable survived the upgrade to $v3"
  in_ct systemctl enable --now privhelperd.socket >/dev/null 2>&1
  poll 10 listening || fail "the socket does not listen once enabled again"

  # The group drop-in: a user outside the group cannot even connect.
  local nobody_status=0 member_status=0
  in_ct setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/privhelperctl name 1 >/dev/null 2>&1 || nobody_status=$?
  [ "$nobody_status" = 4 ] || fail "without the drop-in, uid 65534 should reach the daemon and be refused (4), got $nobody_status"
  in_ct sh -c "mkdir -p /etc/systemd/system/privhelperd.socket.d &&
    cp /usr/share/doc/privhelper/examples/privhelperd-group.conf /etc/systemd/system/privhelperd.socket.d/group.conf &&
    systemctl daemon-reload && systemctl stop privhelperd.service 2>/dev/null && systemctl restart privhelperd.socket"
  poll 10 listening || fail "the socket does not listen with the drop-in"
  [ "$(in_ct stat -c '%a %U %G' "$sock")" = "660 root $group" ] || fail "socket with the drop-in: $(in_ct stat -c '%a %U %G' "$sock")"
  nobody_status=0
  in_ct setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/privhelperctl name 1 >/dev/null 2>"$work/nobody.err" || nobody_status=$?
  [ "$nobody_status" = 3 ] || fail "uid 65534 outside the group: status $nobody_status, $(cat "$work/nobody.err")"
  not_served || fail "a refused connect started the daemon"
  in_ct setpriv --reuid=65534 --regid="$group" --clear-groups /usr/bin/privhelperctl name 1 >/dev/null 2>&1 || member_status=$?
  [ "$member_status" = 4 ] || fail "uid 65534 with the group's gid: status $member_status, expected the daemon's refusal (4)"
  [ "$(ctl name 1)" = systemd ] || fail "root is not served with the drop-in"
  in_ct sh -c 'rm -r /etc/systemd/system/privhelperd.socket.d && systemctl daemon-reload'
  say "   group drop-in: uid 65534 refused at connect (status 3, no daemon started), a member reaches admission (4), root served"

  # Remove, purge, nothing left.
  # Every file and link the packages brought (their directories are shared with others).
  in_ct sh -c 'for d in /srv/debs/v3/*.deb; do dpkg-deb -c "$d"; done' |
    awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort -u >"$work/files"
  [ -s "$work/files" ] || fail "no file list from the packages"
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "$@"' sh "${packages[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove"; }
  [ "$(dpkg_state privhelper)" = rc ] || fail "privhelper is $(dpkg_state privhelper) after remove"
  in_ct test ! -e "$sock" || fail "the socket is left after remove"
  [ "$(unit_state privhelperd.socket LoadState)" = not-found ] || fail "systemd still knows privhelperd.socket after remove"
  in_ct getent group "$group" >/dev/null || fail "remove took the group: that is for purge"
  # What has no configuration is gone with remove; dpkg keeps the rest until purge.
  local left=() p
  for p in "${packages[@]}"; do case "$(dpkg_state "$p")" in "" | un) ;; *) left+=("$p") ;; esac; done
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$@"' sh "${left[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get purge"; }
  for p in "${packages[@]}"; do [ -z "$(dpkg_state "$p")" ] || [ "$(dpkg_state "$p")" = un ] || fail "$p is $(dpkg_state "$p") after purge"; done
  in_ct sh -c 'while read -r p; do [ ! -e "$p" ] && [ ! -L "$p" ] || echo "left: $p"; done' <"$work/files" >"$work/left"
  [ ! -s "$work/left" ] || fail "files left after purge: $(cat "$work/left")"
  in_ct test ! -e /var/lib/privhelper || fail "/var/lib/privhelper is left"
  ! in_ct getent group "$group" >/dev/null || fail "the group is left after purge"
  ! in_ct sh -c 'ls /var/lib/dpkg/info | grep -E "^(privhelper|libprivhelper-dev|python3-privhelper)[.:]"' || fail "dpkg still has their records"
  ! in_ct sh -c 'find /etc/systemd /lib/systemd /run/systemd/system -name "privhelperd*" | grep .' || fail "unit files or links are left"
  [ -z "$(in_ct dpkg --audit)" ] || fail "dpkg --audit: $(in_ct dpkg --audit)"
  say "   removed and purged: no file, unit, group or dpkg record left"

  # Purge keeps the group while a file still carries its gid.
  install_debs v1
  in_ct sh -c "touch /var/tmp/privhelper-owned && chgrp $group /var/tmp/privhelper-owned"
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$@"' sh "${packages[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get purge"; }
  in_ct getent group "$group" >/dev/null || fail "purge removed the group while /var/tmp/privhelper-owned carries its gid"
  grep -q "the group $group stays" "$work/apt.log" || fail "purge did not say why the group stays"
  say "   purge kept the group while a file carries its gid, and said so"
}

# --- A release whose C library the packages cannot use: the units alone ----------------
check_units_only() {
  local suite=$1
  say "   $suite cannot install packages built for this machine's release: its systemd gets the units alone"
  in_ct sh -c 'cp /srv/units/privhelperd.socket /srv/units/privhelperd.service /etc/systemd/system/ && systemctl daemon-reload'
  [ "$(unit_state privhelperd.service LoadState)" = loaded ] || fail "$suite's systemd does not load the service unit"
  in_ct systemd-analyze verify /etc/systemd/system/privhelperd.service >"$work/verify.log" 2>&1 || true
  # The daemon itself is not there; anything else it says is about the settings.
  grep -v 'Command /usr/sbin/privhelperd is not executable' "$work/verify.log" >"$work/verify.rest" || true
  if [ -s "$work/verify.rest" ]; then
    sed 's/^/     verify: /' "$work/verify.rest"
  else
    say "   $suite: systemd-analyze verify knows every setting of the service unit"
  fi
  in_ct systemctl start privhelperd.socket || fail "$suite's systemd does not start the socket unit"
  poll 10 listening || fail "the socket does not listen under $suite's systemd"
  local rating
  rating=$(in_ct systemd-analyze security privhelperd.service 2>&1 | sed -n 's/.*Overall exposure level for privhelperd.service: \([0-9.]*\).*/\1/p')
  say "   $suite: units loaded, socket listening, rated ${rating:-?} by its systemd-analyze security"
  rated_old="$suite ${rating:-?}"
}

# --- The packages: those built, and two rebuilds with higher versions ---------------------
mkdir -p "$work/debs/v1" "$work/units"
cp "$tree/build/package/privhelperd.socket" "$tree/build/package/privhelperd.service" "$work/units/"
cp "${debs[@]}" "$work/debs/v1/"
version1=$(dpkg-deb -f "$work/debs/v1/"privhelper_*.deb Version)
release=${version1##*-}
upstream=${version1%-*}
version2=$upstream-$((release + 1))
version3=$upstream-$((release + 2))
for v in 2 3; do
  cpack --preset package -B "$work/cpack$v" -D CPACK_DEBIAN_PACKAGE_RELEASE=$((release + v - 1)) >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack with release $((release + v - 1))"; }
  mkdir -p "$work/debs/v$v"
  cp "$work/cpack$v"/*.deb "$work/debs/v$v/"
done
say "packages $version1, rebuilt as $version2 and $version3 for the upgrades"

site=$(mirror)
[ -n "$site" ] || fail "no Debian mirror in apt's sources"
ran=()
rated_old=
for suite in "${suites[@]}"; do
  if ! curl -fsI "$site/dists/$suite/Release" >/dev/null 2>&1; then
    say "the mirror does not serve $suite: skipped"
    continue
  fi
  build_container "$suite" "$site"
  started=$SECONDS
  bind=()
  [ -d "$cpu_dir/cpu1" ] && [ "${PRIVHELPER_SYSTEMD_HOTPLUG:-1}" != 0 ] && bind=(--bind="$cpu_dir")
  boot_container "privhelper-$suite" "$cache/$suite/root" --volatile=overlay \
    --bind-ro="$work/debs:/srv/debs" --bind-ro="$work/units:/srv/units" "${bind[@]}"
  if in_ct sh -c 'apt-get install -s -q /srv/debs/v1/*.deb' >"$work/simulate.log" 2>&1; then
    install_debs v1
    check_activation
    check_commands
    check_audit
    check_polkit
    check_status
    check_log_sinks
    check_faults
    check_rating
    check_life_cycle
  else
    grep -i 'depends\|broken' "$work/simulate.log" | head -n 3 | sed 's/^/     apt: /'
    check_units_only "$suite"
  fi
  stop_container
  restore_cpus
  ran+=("$suite ($((SECONDS - started)) s)")
done
[ "${#ran[@]}" -gt 0 ] || fail "no container was booted"
say "passed: ${ran[*]}${rated_old:+; the units alone under $rated_old}"
