#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a Docker daemon
# when none answers (and stops it again on exit), imports the test image and
# runs all test layers through ctest. The unit and fake-engine layers then
# run once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (set BERTHSTOW_SANITIZE_PASS=0 to leave that out), and once in a build with
# ThreadSanitizer, which sees the backup's readers and the restore's workers
# at work (BERTHSTOW_TSAN_PASS=0 leaves that out); a backup in both modes
# and two restores run against the daemon in a LeakSanitizer build
# (BERTHSTOW_LEAK_PASS=0 leaves that out); and the fuzz targets run over their
# seed corpora and then for BERTHSTOW_FUZZ_SECONDS (default 45) each, all at
# once (BERTHSTOW_FUZZ_PASS=0 leaves that out).
#
# BERTHSTOW_BUILD_DIR names the build directory (default build/).
#
# Under CI=true a daemon that cannot be started fails the run; elsewhere the
# real-daemon tests are then skipped.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
build=${BERTHSTOW_BUILD_DIR:-build}

scripts/setup.sh
scripts/build.sh "$build"

if scripts/daemon.sh status; then
  echo "test: using the daemon that answers on /var/run/docker.sock"
else
  trap 'scripts/daemon.sh stop' EXIT
  if ! scripts/daemon.sh start; then
    if [[ ${CI:-} == true ]]; then
      echo "test: no Docker daemon could be started" >&2
      exit 1
    fi
    echo "test: no Docker daemon; the real-daemon tests will be skipped" >&2
  fi
fi
if scripts/daemon.sh status; then
  scripts/test-image.sh
fi

status=0
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" || status=$?

if [[ ${BERTHSTOW_SANITIZE_PASS:-1} != 0 ]]; then
  scripts/build.sh "$build-asan" -DBERTHSTOW_SANITIZE=ON
  ctest --test-dir "$build-asan" --output-on-failure --timeout 900 -j "$jobs" -LE e2e ||
    { s=$?; ((status)) || status=$s; }
fi

if [[ ${BERTHSTOW_TSAN_PASS:-1} != 0 ]]; then
  scripts/build.sh "$build-tsan" -DBERTHSTOW_TSAN=ON
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
    ctest --test-dir "$build-tsan" --output-on-failure --timeout 900 -j "$jobs" -LE e2e ||
    { s=$?; ((status)) || status=$s; }
fi

if [[ ${BERTHSTOW_LEAK_PASS:-1} != 0 ]] && scripts/daemon.sh status; then
  scripts/leakcheck.sh "$build-leak" || { s=$?; ((status)) || status=$s; }
fi

if [[ ${BERTHSTOW_FUZZ_PASS:-1} != 0 ]]; then
  BERTHSTOW_FUZZ_SECONDS=${BERTHSTOW_FUZZ_SECONDS:-45} scripts/fuzz.sh "$build-fuzz" ||
    { s=$?; ((status)) || status=$s; }
fi

exit "$status"
