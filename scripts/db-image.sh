#!/usr/bin/env bash
# Builds the image that the consistent-backup tests run real databases in:
# a Debian 12 tree (debootstrap minbase) with PostgreSQL and SQLite from
# Debian's packages and a small entrypoint, imported as bstest-db:1. The
# tree is cached in BERTHSTOW_DB_TREE_DIR (default
# /var/cache/berthstow/bookworm-db) and rebuilt only when missing or made
# for another package list; an image already present is kept.
#
#   db-image.sh          build the tree if needed and import the image
#   db-image.sh tree     only build the tree
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=${BERTHSTOW_DB_TREE_DIR:-/var/cache/berthstow/bookworm-db}
image=bstest-db:1
# What the tree holds; a change here rebuilds it.
packages=(postgresql sqlite3)

die() {
  echo "db-image: $*" >&2
  exit 1
}

stamp() { echo "debootstrap minbase bookworm; ${packages[*]}"; }
# The image's label: the tree and the entrypoint, which a change here
# rewrites in the cached tree without building it again.
image_stamp() { echo "$(stamp); entrypoint 4"; }

tree_complete() {
  [[ -f $tree/.berthstow-tree && $(<"$tree/.berthstow-tree") == "$(stamp)" ]] &&
    [[ -x $tree/usr/lib/postgresql/15/bin/postgres && -x $tree/usr/bin/sqlite3 ]]
}

# The container's command: "postgres" makes the cluster on first start and
# runs the server as the postgres user (PID 1, so that a stop reaches it);
# "sleep" keeps a container up for SQLite, which needs no server, and ends
# at once on a stop.
write_entrypoint() {
  cat >"$1/usr/local/bin/bstest-db" <<'EOF'
#!/bin/sh
set -e
case "$1" in
postgres)
  d=/var/lib/postgresql/data
  if [ ! -s "$d/PG_VERSION" ]; then
    mkdir -p "$d"
    chown postgres:postgres "$d"
    chmod 700 "$d"
    setpriv --reuid=postgres --regid=postgres --init-groups \
      /usr/lib/postgresql/15/bin/initdb -D "$d" -A trust >/dev/null
  fi
  exec setpriv --reuid=postgres --regid=postgres --init-groups \
    /usr/lib/postgresql/15/bin/postgres -D "$d" -k /tmp -c listen_addresses=
  ;;
load)
  # load postgres|sqlite FIRST: inserts ids from FIRST on into table t, each
  # in a transaction of its own, and logs each id to /tmp/committed once
  # its insert has returned.
  case "$2" in
  postgres) export ECHO='\echo' ;;
  sqlite) export ECHO=.print ;;
  *) exit 2 ;;
  esac
  awk -v first="$3" 'BEGIN {
    for (i = first; ; i++) {
      printf "insert into t values (%d, '"'"'%0600d'"'"');\n", i, i
      printf "%s %d\n", ENVIRON["ECHO"], i
    }
  }' | if [ "$2" = postgres ]; then
    psql -h /tmp -U postgres -Xq -v ON_ERROR_STOP=1
  else
    sqlite3 -bail /data/db.sqlite
  fi >/tmp/committed 2>/tmp/load.err
  ;;
sleep)
  trap 'exit 0' TERM INT
  while :; do
    sleep 1 &
    wait $!
  done
  ;;
esac
echo "bstest-db: postgres, sleep or load" >&2
exit 2
EOF
  chmod 755 "$1/usr/local/bin/bstest-db"
}

build_tree_unlocked() {
  if tree_complete; then
    echo "db-image: tree in $tree"
    return 0
  fi
  command -v debootstrap >/dev/null || die "debootstrap not found (run scripts/setup.sh)"
  local new=$tree.new mirror started=$SECONDS
  mirror=$("$repo/scripts/debian-mirror.sh")
  echo "db-image: building the Debian 12 tree in $tree from $mirror"
  rm -rf "$new"
  debootstrap --variant=minbase bookworm "$new" "$mirror" >"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log" >&2; die "debootstrap failed (log $tree.log)"; }
  # Package scripts must start no service on the host.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$new/etc/resolv.conf"
  unshare --mount --pid --fork --kill-child --propagation private bash -euc '
    new=$1; shift
    mount -t proc proc "$new/proc"
    mount --rbind /dev "$new/dev"
    mount -t tmpfs tmpfs "$new/run"
    mount -t tmpfs tmpfs "$new/tmp"
    chroot "$new" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" </dev/null
    chroot "$new" apt-get clean
  ' install-db "$new" "${packages[@]}" >>"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log" >&2; die "installing the databases failed (log $tree.log)"; }
  rm -f "$new/usr/sbin/policy-rc.d"
  # The package's own cluster is not used; the entrypoint makes one in the
  # container's volume.
  rm -rf "$new/var/lib/postgresql/15" "$new/var/cache/apt"/*.bin "$new/var/lib/apt/lists"/*_dists_*
  stamp >"$new/.berthstow-tree"
  rm -rf "$tree"
  mv "$new" "$tree"
  echo "db-image: tree built in $((SECONDS - started))s"
}

build_tree() {
  mkdir -p "$(dirname "$tree")"
  # One build at a time, whichever worktree's test run asks for it.
  exec {lock}>"$tree.lock"
  flock "$lock"
  build_tree_unlocked
  local s=$?
  exec {lock}>&-
  return "$s"
}

import_image() {
  local old
  old=$(docker image inspect -f '{{.Id}} {{index .Config.Labels "berthstow.tree"}}' "$image" 2>/dev/null || true)
  if [[ ${old#* } == "$(image_stamp)" ]]; then
    echo "db-image: $image present"
    return
  fi
  write_entrypoint "$tree"
  tar --numeric-owner -C "$tree" -cf - --exclude=./proc/* --exclude=./sys/* --exclude=./dev/* . |
    docker import --change 'ENV PATH=/usr/local/bin:/usr/lib/postgresql/15/bin:/usr/bin:/bin:/usr/sbin:/sbin' \
      --change "LABEL berthstow.tree=\"$(image_stamp)\"" - "$image" >/dev/null
  # The image it replaces, unless a container still uses it.
  [[ -z $old ]] || docker rmi "${old%% *}" >/dev/null 2>&1 || true
  echo "db-image: imported $image"
}

cd "$repo"
case ${1:-image} in
tree) build_tree ;;
image)
  mkdir -p "$(dirname "$tree")"
  exec {lock}>"$tree.lock"
  flock "$lock"
  build_tree_unlocked
  import_image
  ;;
*) die "usage: db-image.sh [tree|image]" ;;
esac
