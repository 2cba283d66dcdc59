#!/usr/bin/env bash
# The benchmark from a fresh machine in one command: installs what is
# missing, builds build-bench/ (RelWithDebInfo), starts a Docker daemon when
# none answers (and stops that one again at the end), imports the test
# image and runs bench/bench.py, passing every argument through:
#
#   bench/run.sh                                  every dataset, 3 runs each
#   bench/run.sh --datasets small,mixed --runs 5
#   bench/run.sh --datasets large --runs 1
#
# Data and archives go under /var/tmp/berthstow-bench (--work DIR to move
# them); "large" needs about 21 GiB free there (17 once its data exists).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
build=build-bench

scripts/setup.sh
scripts/build.sh "$build" >/dev/null

if ! scripts/daemon.sh status; then
  export BERTHSTOW_DAEMON_DIR=$repo/$build/dockerd
  trap 'scripts/daemon.sh stop' EXIT
  scripts/daemon.sh start
fi
scripts/test-image.sh

work=/var/tmp/berthstow-bench
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ ${args[i]} == --work ]] && work=${args[i + 1]:-$work}
  [[ ${args[i]} == --work=* ]] && work=${args[i]#--work=}
done
mkdir -p "$work"
df -h "$work"

BERTHSTOW_BINARY=$repo/$build/berthstow python3 bench/bench.py "$@"
