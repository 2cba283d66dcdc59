#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a Docker daemon
# when none answers (and stops it again on exit), imports the test image (and
# builds the database image of the consistent-backup tests) and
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
# Between the first run and the sanitizer pass, the real-engine tests run
# against each engine of scripts/engines.sh (Podman 4.3, Docker 26, Podman
# 5, Docker 28, Podman 5.8), then the moves between every two of the six
# engines, the host's Docker 20.10 included, then the host daemon's
# real-engine tests once more, which must still pass after the others
# (BERTHSTOW_ENGINES_PASS=0 leaves all of that out).
#
# Before building, scripts/format.sh --check compares every source with
# .clang-format; a file laid out otherwise fails the run.
#
# BERTHSTOW_BUILD_DIR names the build directory (default build/).
#
# Under CI=true a daemon or an engine that cannot be started fails the run;
# elsewhere the real-daemon tests, or that engine's, are then skipped.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
build=${BERTHSTOW_BUILD_DIR:-build}

# The real-engine tests that fail on an engine today, as ctest -E patterns,
# each with its reason; "moves" are the moves between engines. Empty an
# entry once its tests pass on that engine.
declare -A known_failing=(
  [podman4]=''
  [podman5]=''
  [docker26]=''
  [docker28]=''
  [podman58]=''
  [moves]=''
)

scripts/setup.sh
status=0
# Sources laid out as .clang-format says; a file that is not fails the run
# but stops no test.
scripts/format.sh --check || status=1
scripts/build.sh "$build"

if scripts/daemon.sh status; then
  echo "test: using the daemon that answers on /var/run/docker.sock"
else
  stop_daemon=yes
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
  # The databases of the consistent-backup tests (a cached Debian tree).
  scripts/db-image.sh
fi

ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" -LE e2e-engines ||
  { s=$?; ((status)) || status=$s; }

# ctest over the tests of one label but not of another (when given),
# leaving out the known failures of that entry.
engine_ctest() {
  local entry=$2 args=(-L "$1")
  [[ -z ${3:-} ]] || args+=(-LE "$3")
  [[ -z ${known_failing[$entry]:-} ]] || args+=(-E "${known_failing[$entry]}")
  ctest --test-dir "$build" --output-on-failure --timeout 900 "${args[@]}"
}

if [[ ${BERTHSTOW_ENGINES_PASS:-1} != 0 ]]; then
  engines_started=$SECONDS
  trap 'scripts/engines.sh stop; [[ -z ${stop_daemon:-} ]] || scripts/daemon.sh stop' EXIT
  engines_tmp=$(scripts/engines.sh tmpdir)
  moves="docker20=/var/run/docker.sock"
  for engine in podman4 docker26 podman5 docker28 podman58; do
    if ! scripts/engines.sh start "$engine"; then
      if [[ ${CI:-} == true ]]; then
        echo "test: engine $engine could not be started" >&2
        ((status)) || status=1
        continue
      fi
      echo "test: engine $engine could not be started; its tests are skipped" >&2
      continue
    fi
    socket=$(scripts/engines.sh socket "$engine")
    DOCKER_HOST=unix://$socket scripts/test-image.sh
    moves+=" $engine=$socket"
    echo "test: real-engine tests against $engine"
    BERTHSTOW_TEST_ENGINE_SOCKET=$socket BERTHSTOW_TEST_ENGINE_NETNS=$(scripts/engines.sh netns "$engine") \
      TMPDIR=$engines_tmp engine_ctest e2e "$engine" e2e-engines ||
      { s=$?; ((status)) || status=$s; }
  done
  echo "test: moves between engines"
  BERTHSTOW_TEST_ENGINES=$moves TMPDIR=$engines_tmp engine_ctest e2e-engines moves ||
    { s=$?; ((status)) || status=$s; }
  scripts/engines.sh stop
  echo "test: the other engines took $((SECONDS - engines_started))s"
  echo "test: the host daemon's real-engine tests once more"
  engine_ctest e2e host e2e-engines || { s=$?; ((status)) || status=$s; }
fi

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
