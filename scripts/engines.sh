#!/usr/bin/env bash
# Brings up the container engines that the real-engine tests run against
# besides the host's Docker daemon, and stops them again:
#
#   podman4    Podman from this host's Debian 12 packages
#   docker26   Docker from Debian 13, in a Debian 13 tree
#   podman5    Podman from Debian 13, in the same tree
#   docker28   Docker from Debian testing, in a Debian testing tree
#   podman58   Podman from Debian testing, in the same tree
#
#   engines.sh start  [ENGINE...]   start each (all when none is named); wait until it answers
#   engines.sh stop   [ENGINE...]   stop each engine that this script started, by its recorded PID
#   engines.sh status [ENGINE...]   exit 0 when every one named answers
#   engines.sh socket ENGINE        print the engine's socket path
#   engines.sh netns ENGINE         print the path of the running engine's network namespace
#   engines.sh tmpdir               print a folder that every engine sees at the same path
#   engines.sh tree [SUITE]         build the tree of SUITE (trixie, the default, or testing)
#                                   unless the cache holds a complete one
#
# Each engine runs in mount, network and PID namespaces of its own, with a
# private tmpfs on /run, so that nothing it does reaches the host's /run,
# firewall, interfaces or storage: in the host's network namespace a second
# daemon would rewrite the host daemon's bridge and firewall rules. Each
# engine's socket and storage lie in a folder of its own under
# BERTHSTOW_ENGINES_DIR (default build/engines in the repository), and the
# tests' temporary files in its tmp/; every engine sees that folder at the
# same path as the host, so that the mount sources an engine reports can be
# read and written on the host and a bind source made there can be mounted.
# The Debian 13 tree is cached in BERTHSTOW_TREE_DIR (default
# /var/cache/berthstow/trixie), the testing tree in BERTHSTOW_TESTING_TREE_DIR
# (default /var/cache/berthstow/testing); each is rebuilt when missing or
# incomplete. Both trees hold docker-compose too.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=${BERTHSTOW_ENGINES_DIR:-$repo/build/engines}
trixie_tree=${BERTHSTOW_TREE_DIR:-/var/cache/berthstow/trixie}
testing_tree=${BERTHSTOW_TESTING_TREE_DIR:-/var/cache/berthstow/testing}
wait_seconds=${BERTHSTOW_ENGINE_WAIT:-90}
all_engines=(podman4 docker26 podman5 docker28 podman58)
# Keep in step with kEngineRegistryPorts in tests/e2e/restore_test.cpp.
registry_ports=$(seq 5000 5009)
# What the tree's engines need; a change here rebuilds the tree.
tree_packages=(docker.io containerd runc tini podman crun netavark aardvark-dns nftables passt iproute2 iptables
  ca-certificates docker-compose)

die() {
  echo "engines: $*" >&2
  exit 1
}

known() {
  local e
  for e in "${all_engines[@]}"; do [[ $1 == "$e" ]] && return 0; done
  return 1
}

dir_of() { echo "$state/$1"; }
socket_of() { echo "$state/$1/engine.sock"; }

answers() {
  curl -sf --max-time 5 --unix-socket "$(socket_of "$1")" http://engine/_ping >/dev/null 2>&1
}

# True while the process runs; a zombie that is not reaped yet counts as gone.
alive() {
  local s
  s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $s && $s != Z ]]
}

# The host PID of the engine's namespace init, when it still runs as the
# process that this script started (the start time recorded with it guards
# against a reused PID).
recorded_pid() {
  local pidfile pid started
  pidfile="$(dir_of "$1")/init.pid"
  [[ -f $pidfile ]] || return 1
  read -r pid started <"$pidfile" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  [[ $(awk '{print $22}' "/proc/$pid/stat" 2>/dev/null) == "$started" ]] || return 1
  echo "$pid"
}

# The mirror that apt uses here for the Debian archive itself.
debian_mirror() { "$repo/scripts/debian-mirror.sh"; }

tree_of() {
  case $1 in
    trixie) echo "$trixie_tree" ;;
    testing) echo "$testing_tree" ;;
    *) die "unknown suite $1 (known: trixie testing)" ;;
  esac
}

suite_title() { if [[ $1 == trixie ]]; then echo "Debian 13"; else echo "Debian $1"; fi; }

tree_stamp() { echo "debootstrap minbase $1; ${tree_packages[*]}"; }

tree_complete() {
  local suite=$1 tree
  tree=$(tree_of "$suite")
  [[ -f $tree/.berthstow-tree && $(<"$tree/.berthstow-tree") == "$(tree_stamp "$suite")" ]] &&
    [[ -x $tree/usr/sbin/dockerd && -x $tree/usr/bin/podman && -x $tree/usr/bin/tini ]] &&
    [[ -x $tree/usr/libexec/docker/cli-plugins/docker-compose ]]
}

# Installs the packages into a fresh tree. Package scripts must not start
# any service: a daemon started here would run in the host's network
# namespace, so policy-rc.d refuses every start, and the installation runs
# in mount and PID namespaces of its own.
install_tree_packages() {
  local new=$1
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$new/etc/resolv.conf"
  unshare --mount --pid --fork --kill-child --propagation private bash -euc '
    new=$1; shift
    mount -t proc proc "$new/proc"
    mount --rbind /dev "$new/dev"
    mount -t tmpfs tmpfs "$new/run"
    mount -t tmpfs tmpfs "$new/tmp"
    # A testing suite'"'"'s Release file may be past its Valid-Until date on a
    # mirror that is no longer refreshed; its signature is still checked.
    chroot "$new" env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Check-Valid-Until=false update -q
    chroot "$new" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "$@" </dev/null
    chroot "$new" apt-get clean
  ' install-tree "$new" "${tree_packages[@]}"
}

build_tree() {
  local suite=$1 tree
  tree=$(tree_of "$suite")
  mkdir -p "$(dirname "$tree")"
  # One build at a time, whichever worktree's test run asks for it.
  exec {lock}>"$tree.lock"
  flock "$lock"
  build_tree_unlocked "$suite" "$tree"
  local s=$?
  exec {lock}>&-
  return "$s"
}

build_tree_unlocked() {
  local suite=$1 tree=$2 title
  title=$(suite_title "$suite")
  if tree_complete "$suite"; then
    echo "engines: $title tree in $tree"
    return 0
  fi
  command -v debootstrap >/dev/null || die "debootstrap not found (run scripts/setup.sh)"
  local new=$tree.new mirror started=$SECONDS
  mirror=$(debian_mirror)
  echo "engines: building the $title tree in $tree from $mirror"
  rm -rf "$new"
  debootstrap --variant=minbase "$suite" "$new" "$mirror" >"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log" >&2; die "debootstrap failed (log $tree.log)"; }
  install_tree_packages "$new" >>"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log" >&2; die "installing the engines into the tree failed (log $tree.log)"; }
  tree_stamp "$suite" >"$new/.berthstow-tree"
  rm -rf "$tree"
  mv "$new" "$tree"
  echo "engines: $title tree built in $((SECONDS - started))s"
}

# The settings that these machines need: no CAP_SYS_RESOURCE and a hard
# nofile limit of 20000 make Podman 4's default limits fail; crun cannot
# run with cgroups in hybrid mode; without systemd the cgroup manager and
# the event log must be plain files.
write_containers_conf() {
  local dir=$1 ulimits=$2 init=${3:-}
  {
    echo "[containers]"
    [[ $ulimits == yes ]] && echo 'default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]'
    # Debian 13's Podman expects catatonit for --init, which the tree lacks;
    # tini takes the same "-- COMMAND" form, and its static build runs in
    # any image.
    [[ -n $init ]] && echo "init_path = \"$init\""
    echo "[engine]"
    echo 'runtime = "runc"'
    echo 'cgroup_manager = "cgroupfs"'
    echo 'events_logger = "file"'
    echo "tmp_dir = \"/run/libpod\""
    echo "[network]"
    echo "network_config_dir = \"$dir/networks\""
  } >"$dir/containers.conf"
  # The real-engine tests' registries listen in the engine's network
  # namespace on one of these ports, plain HTTP, which Podman refuses for
  # a registry that is not named insecure.
  for port in $registry_ports; do
    printf '[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$port"
  done >"$dir/registries.conf"
  cat >"$dir/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$dir/storage"
runroot = "/run/containers/storage"
EOF
}

# Runs the engine's command as the init of fresh mount, network and PID
# namespaces, in its own session, recording the init's host PID. With a
# tree, the tree becomes the root: bound onto itself (a plain chroot is not
# a mount point, and the engines remount /), with /proc, /sys, /dev, a
# tmpfs /run and the engine's folder at the same path as outside, then
# pivot_root and a lazy unmount of the old root.
launch() {
  local engine=$1 root=$2
  shift 2
  local dir log
  dir=$(dir_of "$engine")
  log=$dir/engine.log
  rm -f "$dir/init.pid" "$dir/init.host-pid" "$(socket_of "$engine")"
  setsid unshare --mount --net --pid --fork --kill-child --propagation private bash -euc '
    dir=$1 root=$2 shared=$3; shift 3
    # The host PID of this shell, the namespace init: /proc is still the
    # host'"'"'s, where awk'"'"'s parent is this shell.
    awk '"'"'{print $4}'"'"' /proc/self/stat >"$dir/init.host-pid"
    ip link set lo up
    if [[ -z $root ]]; then
      mount -t proc proc /proc
      mount -t tmpfs -o mode=755 tmpfs /run
      exec "$@"
    fi
    mkdir -p "$root$shared" "$root/.old-root"
    # Read-only, so that no run changes the cached tree.
    mount --bind "$root" "$root"
    mount -o remount,bind,ro "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    # A state directory under /tmp or /run needs its mount point again on
    # the fresh tmpfs; anywhere else it was made above.
    mkdir -p "$root$shared"
    mount --bind "$shared" "$root$shared"
    cd "$root"
    pivot_root . .old-root
    cd /
    umount -l /.old-root
    exec "$@"
  ' engine-init "$dir" "$root" "$state" "$@" </dev/null >"$log" 2>&1 &
  local pid="" i
  for ((i = 0; i < 100; i++)); do
    [[ -s $dir/init.host-pid ]] && pid=$(<"$dir/init.host-pid") && [[ -n $pid ]] && break
    sleep 0.05
  done
  [[ -n $pid ]] || { tail -n 30 "$log" >&2; die "$engine did not start (log $log)"; }
  echo "$pid $(awk '{print $22}' "/proc/$pid/stat")" >"$dir/init.pid"
  echo "$pid"
}

wait_until_answers() {
  local engine=$1 pid=$2 i log
  log=$(dir_of "$engine")/engine.log
  for ((i = 0; i < wait_seconds * 4; i++)); do
    answers "$engine" && return 0
    if ! alive "$pid"; then
      echo "engines: $engine exited during start-up; end of $log:" >&2
      tail -n 30 "$log" >&2 || true
      return 1
    fi
    sleep 0.25
  done
  echo "engines: $engine gave no answer after ${wait_seconds}s; end of $log:" >&2
  tail -n 30 "$log" >&2 || true
  return 1
}

engine_suite() { case $1 in docker28 | podman58) echo testing ;; *) echo trixie ;; esac; }
engine_tree() { tree_of "$(engine_suite "$1")"; }

start_one() {
  local engine=$1 dir sock pid tree started=$SECONDS
  dir=$(dir_of "$engine")
  sock=$(socket_of "$engine")
  if pid=$(recorded_pid "$engine"); then
    if answers "$engine"; then
      echo "engines: $engine answers on $sock (PID $pid)"
      return 0
    fi
    wait_until_answers "$engine" "$pid"
    return
  fi
  # The engine's own temporary files (Podman's image uploads) go to
  # $dir/tmp, away from the host's /var/tmp and the read-only tree.
  mkdir -p "$dir/tmp" "$state/tmp"
  chmod 1777 "$state/tmp"
  case $engine in
    podman4)
      command -v podman >/dev/null || die "podman not found (run scripts/setup.sh)"
      write_containers_conf "$dir" yes
      pid=$(launch "$engine" "" env "CONTAINERS_CONF=$dir/containers.conf" "TMPDIR=$dir/tmp" \
        "CONTAINERS_STORAGE_CONF=$dir/storage.conf" "CONTAINERS_REGISTRIES_CONF=$dir/registries.conf" \
        catatonit -- podman system service --time=0 "unix://$sock") || return 1
      ;;
    podman5 | podman58)
      tree=$(engine_tree "$engine")
      build_tree "$(engine_suite "$engine")"
      write_containers_conf "$dir" no /usr/bin/tini-static
      pid=$(launch "$engine" "$tree" /usr/bin/env PODMAN_IGNORE_CGROUPSV1_WARNING=1 "TMPDIR=$dir/tmp" \
        "CONTAINERS_CONF=$dir/containers.conf" "CONTAINERS_STORAGE_CONF=$dir/storage.conf" \
        "CONTAINERS_REGISTRIES_CONF=$dir/registries.conf" /usr/bin/tini -- /usr/bin/podman system service --time=0 "unix://$sock") || return 1
      ;;
    docker26 | docker28)
      tree=$(engine_tree "$engine")
      build_tree "$(engine_suite "$engine")"
      pid=$(launch "$engine" "$tree" /usr/bin/tini -- /usr/sbin/dockerd \
        --host "unix://$sock" --data-root "$dir/data" --exec-root /run/docker \
        --pidfile /run/docker.pid) || return 1
      ;;
  esac
  echo "engines: started $engine (PID $pid, log $dir/engine.log)"
  wait_until_answers "$engine" "$pid" || return 1
  echo "engines: $engine answers on $sock after $((SECONDS - started))s"
}

stop_one() {
  local engine=$1 pid i
  if ! pid=$(recorded_pid "$engine"); then
    rm -f "$(dir_of "$engine")/init.pid"
    echo "engines: $engine is not running"
    return 0
  fi
  echo "engines: stopping $engine (PID $pid)"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "engines: $engine (PID $pid) did not stop in 30s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while alive "$pid"; do sleep 0.1; done
  fi
  rm -f "$(dir_of "$engine")/init.pid" "$(socket_of "$engine")"
  echo "engines: stopped $engine"
}

command=${1:-}
shift || true
if [[ $command == tree ]]; then
  tree_suite=${1:-trixie}
  set --
fi
engines=("$@")
((${#engines[@]})) || engines=("${all_engines[@]}")
for e in "${engines[@]}"; do known "$e" || die "unknown engine $e (known: ${all_engines[*]})"; done

case $command in
  start)
    status=0
    for e in "${engines[@]}"; do start_one "$e" || status=1; done
    exit "$status"
    ;;
  stop) for e in "${engines[@]}"; do stop_one "$e"; done ;;
  status) for e in "${engines[@]}"; do answers "$e" || exit 1; done ;;
  socket) socket_of "${engines[0]}" ;;
  netns)
    pid=$(recorded_pid "${engines[0]}") || die "${engines[0]} is not running"
    echo "/proc/$pid/ns/net"
    ;;
  tmpdir) echo "$state/tmp" ;;
  tree) build_tree "${tree_suite:-trixie}" ;;
  *)
    echo "usage: $0 start|stop|status [ENGINE...] | socket|netns ENGINE | tmpdir | tree [SUITE]" >&2
    exit 2
    ;;
esac
