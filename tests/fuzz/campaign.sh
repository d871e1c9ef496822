#!/usr/bin/env bash
# A long fuzz campaign: builds the fuzz targets as run.sh does and runs each one for a set
# number of executions or seconds, whichever comes first (by default 10 million or 8 hours).
# New inputs that reach new code are merged, minimised, into the committed corpus under
# tests/fuzz/corpus/; a crash stops that target and leaves its input in
# <build>/crashes/. The figures of each target go to <build>/campaign.txt. The build folder
# is build-fuzz, or QELVA_FUZZ_BUILD (so that a campaign can run beside the test suites).
# Usage: tests/fuzz/campaign.sh [executions] [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10000000}
seconds=${2:-28800}
shift $(($# < 2 ? $# : 2))
build=${QELVA_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DQELVA_FUZZ=ON -DQELVA_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for t in "$build"/tests/fuzz/*_fuzz; do targets+=("$(basename "$t" _fuzz)"); done
fi

mkdir -p "$build/crashes"
failed=0
for name in "${targets[@]}"; do
  target=$build/tests/fuzz/${name}_fuzz
  corpus=tests/fuzz/corpus/$name
  scratch=$build/campaign/$name
  mkdir -p "$corpus" "$scratch"
  log=$build/campaign-$name.log
  echo "campaign: $name, up to $runs executions or $seconds s"
  start=$(date +%s)
  status=ok
  "$target" -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" "$scratch" "$corpus" \
    2>"$log" || status=crash
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  # Keep what the run found: merge the scratch inputs that add coverage into the corpus.
  before=$(ls "$corpus" | wc -l)
  "$target" -merge=1 "$corpus" "$scratch" 2>"$build/merge-$name.log" >/dev/null || true
  after=$(ls "$corpus" | wc -l)
  line="$name: ${execs:-?} executions in ${took} s, corpus $before -> $after, $status"
  echo "  $line"
  echo "$(date -u +%FT%TZ) $line" >>"$build/campaign.txt"
  if [[ $status != ok ]]; then
    tail -40 "$log"
    failed=1
  fi
done
exit $failed
