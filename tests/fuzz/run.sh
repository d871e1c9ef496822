#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each for the
# given number of seconds, starting from its committed corpus under tests/fuzz/corpus/.
# New inputs found go to a scratch copy; a crash fails the run and leaves its input in
# build-fuzz/crashes/. Usage: tests/fuzz/run.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DQELVA_FUZZ=ON -DQELVA_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

mkdir -p "$build/crashes"
for target in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus=tests/fuzz/corpus/$name
  scratch="$build/corpus/$name"
  mkdir -p "$corpus" "$scratch"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name-" "$scratch" "$corpus" 2>"$build/$name.log" ||
    { tail -40 "$build/$name.log"; echo "fuzz: $name found a crash"; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$name.log" | sed "s/^/  /"
done
