#!/usr/bin/env bash
# Runs the tool built with clang 14's AddressSanitizer and LeakSanitizer
# against the real daemon: a backup of a small container in both modes,
# then a restore from the archive and one from the description, and two
# runs that fail. Fails on any leak or memory error the sanitizers report,
# or on an exit status other than the one expected.
# Containers and volumes are named bsleak-... and removed again.
#
#   leakcheck.sh [BUILD_DIR]      (default build-leak/)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-build-leak}
[[ $dir == /* ]] || dir=$repo/$dir
image=bstest-busybox:1
name=bsleak-$$

"$repo/scripts/build.sh" "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DBERTHSTOW_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address"
berthstow=$dir/berthstow

work=$(mktemp -d "${TMPDIR:-/tmp}/bsleak-XXXXXX")
cleanup() {
  docker rm -f -v "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Reports go to files of their own, so that the tool's output stays as it is.
export ASAN_OPTIONS=detect_leaks=1:log_path=$work/asan:exitcode=86
status=0
# step EXPECTED_STATUS ARG...: the tool's exit status must be the one given.
step() {
  local want=$1 got=0
  shift
  echo "leakcheck: berthstow $*"
  (cd "$work" && "$berthstow" "$@") >"$work/out" 2>&1 || got=$?
  if ((got != want)); then
    echo "leakcheck: exit status $got, expected $want"
    sed 's/^/  /' "$work/out"
    status=1
  fi
}

docker run -d --name "$name" -v /data -v "$work/bind:/bind" "$image" sleep 3600 >/dev/null
docker exec "$name" sh -c '
  mkdir -p /data/sub/deeper && echo hello >/data/sub/hello.txt &&
  head -c 200000 /dev/zero >/data/zeros && ln -s sub/hello.txt /data/link &&
  mkfifo /data/fifo && chown 1000:1000 /data/sub/hello.txt &&
  mkdir -p /bind/$(printf "%0120d" 0) && echo long >/bind/$(printf "%0120d" 0)/f'

step 0 backup "$name"
step 0 backup --verbose --tar "$name"
archive=$(cd "$work" && ls ./*.tar)
docker rm -f -v "$name" >/dev/null
# The bind source on the host still holds the saved files: replace them.
step 0 restore "$archive" --start --existing replace
docker rm -f -v "$name" >/dev/null
step 0 restore "$(cd "$work" && ls ./*.backup.json)"
# Ways out through errors: a container that is not there, an archive cut
# short (refused before anything is created).
step 255 backup --tar "$name-missing"
head -c 3000 "$work/$archive" >"$work/cut.tar"
step 255 restore cut.tar

shopt -s nullglob
for report in "$work"/asan.*; do
  echo "leakcheck: sanitizer report $(basename "$report"):"
  sed 's/^/  /' "$report"
  status=1
done
((status == 0)) && echo "leakcheck: no leaks and no memory errors"
exit "$status"
