#!/usr/bin/env bash
# Configures and builds the project in parallel.
#
#   build.sh [BUILD_DIR [CMAKE_OPTION...]]
#
# BUILD_DIR defaults to $BERTHSTOW_BUILD_DIR, else build/ in the repository;
# a relative one is taken from the repository's root. Further arguments go to the configure step,
# for example: build.sh build-asan -DBERTHSTOW_SANITIZE=ON
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-${BERTHSTOW_BUILD_DIR:-build}}
[[ $# -gt 0 ]] && shift
[[ $dir == /* ]] || dir=$repo/$dir

cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$dir" -j "$(nproc)"
