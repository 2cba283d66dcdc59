#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs every one of them,
# all at once: first over its committed seed corpus (fuzz/corpus/<target>,
# a regression run), then for a bounded time. Inputs the fuzzer finds go to
# BUILD_DIR/fuzz-work/<target>/corpus (kept between runs, never committed),
# crashes to .../artifacts (emptied at the start of each run). Exits non-zero when any target crashes, leaks,
# hangs or allocates without bound.
#
#   fuzz.sh [BUILD_DIR [TARGET...]]
#
# BUILD_DIR defaults to build-fuzz/ in the repository; TARGET names such as
# fuzz_tar_reader pick some of the targets (default: all).
# BERTHSTOW_FUZZ_SECONDS is the time per target (default 60), for example
#   BERTHSTOW_FUZZ_SECONDS=3600 bash scripts/fuzz.sh
# for a longer campaign.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-build-fuzz}
[[ $# -gt 0 ]] && shift
[[ $dir == /* ]] || dir=$repo/$dir
seconds=${BERTHSTOW_FUZZ_SECONDS:-60}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(fuzz_tar_reader fuzz_tar_writer fuzz_description fuzz_reference fuzz_cmdline fuzz_engine_reply fuzz_decompress)
fi

# The whole tree is instrumented, so that coverage reaches into the module
# libraries; each target links the fuzzer's own main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
"$repo/scripts/build.sh" "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DBERTHSTOW_FUZZ=ON \
  -DBERTHSTOW_TESTS=OFF "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"

# A single input that takes more than 10 s is a hang; one allocation of more
# than 256 MiB is unbounded for inputs of a few kilobytes.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1)

run_target() {
  local target=$1 work=$dir/fuzz-work/$1
  local seeds=$repo/fuzz/corpus/${target#fuzz_}
  # Artifacts are this run's alone, so that the report names only its own.
  rm -rf "$work/tmp" "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cd "$work"
  # Temporary files of the targets go into tmp/, which this script removes.
  export TMPDIR=$work/tmp
  if ! "$dir/fuzz/$target" "${limits[@]}" -artifact_prefix="$work/artifacts/" -runs=0 \
    "$seeds" >regression.log 2>&1; then
    echo "regression" >status
    return 1
  fi
  if ! timeout $((seconds + 300)) "$dir/fuzz/$target" "${limits[@]}" \
    -artifact_prefix="$work/artifacts/" -max_total_time="$seconds" \
    "$work/corpus" "$seeds" >fuzz.log 2>&1; then
    echo "fuzzing" >status
    return 1
  fi
  echo ok >status
}

pids=()
for target in "${targets[@]}"; do
  rm -f "$dir/fuzz-work/$target/status"
  run_target "$target" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

stat() { sed -n "s/^stat::$1: *//p" "$2" 2>/dev/null | tail -n 1; }
printf '%-20s %-12s %14s %10s\n' target result executions new-inputs
for target in "${targets[@]}"; do
  work=$dir/fuzz-work/$target
  result=$(cat "$work/status" 2>/dev/null || echo "not run")
  log=$work/fuzz.log
  [[ $result == regression ]] && log=$work/regression.log
  printf '%-20s %-12s %14s %10s\n' "$target" "$result" \
    "$(stat number_of_executed_units "$log")" "$(stat new_units_added "$log")"
done
for target in "${targets[@]}"; do
  work=$dir/fuzz-work/$target
  [[ $(cat "$work/status" 2>/dev/null) == ok ]] && continue
  log=$work/fuzz.log
  [[ $(cat "$work/status" 2>/dev/null) == regression ]] && log=$work/regression.log
  echo
  echo "== $target failed; the end of $log:"
  tail -n 40 "$log" || true
  ls "$work/artifacts" 2>/dev/null | sed "s|^|artifact: $work/artifacts/|"
done
exit "$status"
