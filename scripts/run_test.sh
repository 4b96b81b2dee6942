#!/usr/bin/env bash
# The README's "install it from source" on a fresh Debian 12: a copy of the container
# tree scripts/systemd_test.sh keeps (built here when missing) is booted with systemd
# as PID 1, this tree (without build/ and .git) is copied into its /root (mode 0700),
# and `bash scripts/run.sh` runs there until the daemon serves privhelperctl. Says how
# many packages and MB it installed and the installed programs' sizes, and fails when
# it installed a package only the tests need. Run as root; the kept tree never changes.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
export LC_ALL=C
me=run_test
cache=${PRIVHELPER_CONTAINER_CACHE:-/var/cache/privhelper-systemd-test}
suite=bookworm
sock=/run/org.privhelper.helper.sock
. scripts/container.sh

[ "$(id -u)" -eq 0 ] || fail "run as root: it builds and boots a container"
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap.sh installs it)"
done
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || fail "another run holds $cache/.lock"
work=$(mktemp -d /var/tmp/privhelper-run-test.XXXXXX)
cleanup() {
  local status=$?
  stop_container
  if [ "$status" -ne 0 ]; then
    [ -s "$work/root/var/tmp/run.log" ] && { echo "$me: run.sh's output, last lines:" >&2; tail -n 30 "$work/root/var/tmp/run.log" >&2; }
    [ -s "$work/console.log" ] && { echo "$me: the container's console, last lines:" >&2; tail -n 20 "$work/console.log" >&2; }
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

site=$(mirror)
[ -n "$site" ] || fail "no Debian mirror in apt's sources"
build_container "$suite" "$site"
cp -a "$cache/$suite/root" "$work/root"
flock -u 9
mkdir -p "$work/root/root/privhelper"
tar -C "$tree" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/root/root/privhelper" -xf -
boot_container privhelper-run "$work/root"
[ "$(in_ct stat -c %a /root)" = 700 ] || fail "the container's /root is mode $(in_ct stat -c %a /root), not 700"

# Installed packages and their Installed-Size (KiB) in all.
packages() { in_ct dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Installed-Size}\n' | awk '$1 == "ii" { print $2, $3 }' | sort; }
packages >"$work/before"
in_ct systemd-run --quiet --unit=privhelper-run-sh --working-directory=/root/privhelper \
  -p StandardOutput=file:/var/tmp/run.log -p StandardError=inherit bash scripts/run.sh ||
  fail "systemd-run of scripts/run.sh"
say "bash scripts/run.sh started in /root/privhelper"
ended() { [ "$(in_ct systemctl show -p ActiveState --value privhelper-run-sh.service)" != active ]; }
serving() { in_ct test -S "$sock" || { ended && fail "run.sh ended before the daemon listened"; }; }
poll 3600 serving || fail "the daemon does not listen after an hour"
[ "$(in_ct /usr/local/bin/privhelperctl name 1)" = systemd ] || fail "privhelperctl name 1 through the daemon run.sh started"
say "the daemon run.sh started serves: privhelperctl name 1 says systemd"
packages >"$work/after"
in_ct systemctl stop privhelper-run-sh.service

join -v 2 "$work/before" "$work/after" >"$work/new"
count=$(wc -l <"$work/new")
mb=$(awk '{ kib += $2 } END { printf "%.0f", kib / 1024 }' "$work/new")
say "run.sh installed $count packages, $mb MB (their Installed-Size)"
# What run.sh asked apt for is the run set; the rest came as their dependencies.
bash scripts/bootstrap.sh --run --print | sort >"$work/run-set"
asked=$(in_ct apt-mark showmanual | sort | join - <(awk '{ print $1 }' "$work/new") | join -v 1 - "$work/run-set" | tr '\n' ' ')
[ -z "$asked" ] || fail "run.sh installed what building and running do not need: $asked"
bash scripts/bootstrap.sh --print | sort | join -v 1 - "$work/run-set" >"$work/test-only"
pulled=$(awk '{ print $1 }' "$work/new" | join - "$work/test-only" | tr '\n' ' ')
[ -z "$pulled" ] || say "of the tests' packages, these came as dependencies of the run set: $pulled"
for program in bin/privhelperctl sbin/privhelperd sbin/privhelper-power; do
  installed=$(in_ct stat -c %s "/usr/local/$program")
  built=$(in_ct stat -c %s "/root/privhelper/build/release/src/${program#*/}")
  ! in_ct readelf -S "/usr/local/$program" | grep -qE '\.(symtab|debug_info)' || fail "/usr/local/$program is not stripped"
  say "/usr/local/$program: $((installed / 1024)) KiB installed, $((built / 1024)) KiB with debug information in the build tree"
done
say "passed"
