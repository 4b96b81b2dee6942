# Sourced by the scripts that boot a Debian container with systemd-nspawn
# (systemd_test.sh, run_test.sh). The sourcing script sets `me` (its name in messages),
# `cache` (where the built trees are kept) and `work` (its scratch directory), and
# stops the container on exit with stop_container.
nspawn_pid=
leader=

say() { printf '%s: %s [%ss]\n' "$me" "$*" "$SECONDS"; }
fail() {
  printf '%s: FAIL: %s\n' "$me" "$*" >&2
  exit 1
}
# Polls COMMAND until it succeeds, for at most SECONDS.
poll() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The Debian mirror apt is configured with on this machine (never a name of ours).
mirror() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(SITE) $(CODENAME)' | awk -v c="$codename" '$2 == c { print $1; exit }'
}

# What a tree fetches ahead (not installed): the packages' dependencies, and polkitd for
# the polkit checks (a release whose C library the packages cannot use gets the second
# list). A tree fetched with an older list is fetched again, not built again.
fetch_lists='python3 python3-msgpack libssl3 polkitd | python3 python3-msgpack libssl1.1'

# A container tree is usable when it was finished, has systemd and dpkg calls it sound.
container_ok() {
  local root=$1
  [ -e "$root/../ready" ] && [ -x "$root/lib/systemd/systemd" ] && [ -x "$root/usr/bin/apt-get" ] &&
    [ -z "$(chroot "$root" dpkg --audit 2>&1)" ]
}

build_container() {
  local suite=$1 site=$2
  local dir=$cache/$suite
  if container_ok "$dir/root"; then
    grep -qxF "fetched: $fetch_lists" "$dir/ready" && return 0
    say "fetching the packages' dependencies again into the $suite container"
  else
    say "building the $suite container under $dir (once per machine)"
    rm -rf "$dir"
    mkdir -p "$dir"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$suite" "$dir/root" "$site" \
      >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap $suite"; }
  fi
  rm -f "$dir/ready"
  # apt's lists, and each list's packages fetched (the first list the release has).
  systemd-nspawn --quiet --register=no --keep-unit --pipe --machine="privhelper-build-$suite" -D "$dir/root" sh -c '
    apt-get clean && apt-get update -qq || exit 1
    IFS="|"; for list in $1; do
      IFS=" "; apt-get install -y -qq --download-only $list && exit 0
    done
    exit 1' sh "$fetch_lists" \
    >"$work/prepare.log" 2>&1 || { tail -n 20 "$work/prepare.log" >&2; fail "apt in the $suite container"; }
  printf '%s %s\nfetched: %s\n' "$suite" "$site" "$fetch_lists" >"$dir/ready"
  container_ok "$dir/root" || fail "the $suite container is not usable after its build"
}

# Runs a command inside the booted container, as root, with a clean environment.
in_ct() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 SYSTEMD_COLORS=0 "$@"; }

# Boots the tree ROOT as the machine NAME, with systemd-nspawn's further ARGS; its
# console goes to $work/console.log.
boot_container() {
  local name=$1 root=$2
  shift 2
  : >"$work/console.log"
  systemd-nspawn --quiet --register=no --keep-unit --console=passive --machine="$name" -D "$root" "$@" -b \
    >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  find_leader() {
    local child
    for child in $(pgrep -P "$nspawn_pid"); do
      if [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ]; then
        leader=$child
        return 0
      fi
    done
    return 1
  }
  poll 30 find_leader || fail "systemd-nspawn started no container"
  local state=
  running() {
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) return 0 ;; *) return 1 ;; esac
  }
  poll 90 running || fail "the $name container did not finish booting (state '$state')"
  if [ "$state" != running ]; then
    in_ct systemctl --failed --no-legend >&2 || true
    fail "the $name container booted degraded"
  fi
  say "$name booted: systemd $(in_ct systemctl --version | awk 'NR == 1 { print $2 }') is PID 1, system running"
}

stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && nsenter -t "$leader" -a systemctl poweroff --no-block >/dev/null 2>&1 || true
    poll 30 eval '! kill -0 "$nspawn_pid" 2>/dev/null' || kill -TERM "$nspawn_pid" 2>/dev/null || true
    poll 15 eval '! kill -0 "$nspawn_pid" 2>/dev/null' || kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
  leader=
}
