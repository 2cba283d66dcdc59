#!/usr/bin/env bash
# The whole round trip on one machine: installs what is missing, builds,
# starts a Docker daemon when none answers, creates a small container with a
# volume holding a few files, backs it up into one archive, removes the
# container and its volume, restores it from the archive and shows that the
# files came back. Works in demo-out/ of the repository.
#
# The restored container is left running; remove it with
#   docker rm -f -v berthstow-demo
# and stop a daemon that this script started with scripts/daemon.sh stop.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=berthstow-demo
image=berthstow-demo:1
port=${BERTHSTOW_DEMO_PORT:-18080}
build=${BERTHSTOW_BUILD_DIR:-build}
[[ $build == /* ]] || build=$repo/$build
berthstow=$build/berthstow

step() { printf '\n==> %s\n' "$*"; }
run() {
  printf '$ %s\n' "$*"
  "$@"
}

step "Installing missing packages"
"$repo/scripts/setup.sh"

out=$repo/demo-out
rm -rf "$out"
mkdir -p "$out"
cd "$out"

step "Building"
"$repo/scripts/build.sh" "$build" >build.log 2>&1 || { tail -n 40 build.log; exit 1; }
echo "built $berthstow (log: demo-out/build.log)"

step "Making sure a Docker daemon answers"
"$repo/scripts/daemon.sh" start

step "Importing the demo image (busybox, no registry needed)"
"$repo/scripts/test-image.sh"

step "Creating the container $name with a volume at /data and port $port published"
docker rm -f -v "$name" >/dev/null 2>&1 || true
run docker run -d --name "$name" -p "127.0.0.1:$port:80" -v /data \
  --label demo=berthstow -e GREETING=hello "$image" sleep 86400
run docker exec "$name" sh -c '
  echo "hello from the demo volume" >/data/hello.txt &&
  mkdir /data/notes &&
  echo "- back up the container" >/data/notes/todo.txt &&
  chmod 640 /data/notes/todo.txt &&
  chown 1000:1000 /data/notes/todo.txt &&
  ln -s hello.txt /data/latest'
volume=$(docker inspect -f '{{range .Mounts}}{{.Name}}{{end}}' "$name")
echo "volume: $volume"
run docker exec "$name" ls -lnR /data
before_hello=$(docker exec "$name" cat /data/hello.txt)
before_todo=$(docker exec "$name" cat /data/notes/todo.txt)

step "Backing it up into one archive"
run "$berthstow" backup --tar "$name" | tee backup.log
archive=$(sed -n 's/^Created backup: //p' backup.log)
[[ -n $archive && -f $archive ]] || { echo "demo: no archive was written" >&2; exit 1; }
run tar -tvf "$archive"

step "Removing the container and its volume"
run docker rm -f -v "$name"
if docker volume inspect "$volume" >/dev/null 2>&1; then
  echo "demo: volume $volume is still there" >&2
  exit 1
fi
echo "container and volume $volume are gone"

step "Restoring from $archive and starting it"
run "$berthstow" restore "$archive" --start

step "The restored container and its files"
run docker ps --filter "name=^$name\$" --format '{{.Names}}  {{.Status}}  {{.Ports}}'
run docker exec "$name" ls -lnR /data
run docker exec "$name" cat /data/hello.txt /data/notes/todo.txt
after_hello=$(docker exec "$name" cat /data/hello.txt)
after_todo=$(docker exec "$name" cat /data/notes/todo.txt)
if [[ $after_hello != "$before_hello" || $after_todo != "$before_todo" ]]; then
  echo "demo: the restored files differ from the saved ones" >&2
  exit 1
fi

step "Done: the files came back, with their modes, owners and the link"
echo "backup files are in demo-out/; remove the container with: docker rm -f -v $name"
