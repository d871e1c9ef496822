#!/usr/bin/env bash
# Runs every suite against freshly started test services, then stops what it started.
# Usage: tests/run.sh <build-dir>
#
# Order: unit tests; one clang-tidy pass that checks the lock annotations and the naming
# rule; the test database servers start; integration tests; browser tests in headless
# Chromium; the unit and integration suites again under AddressSanitizer + UndefinedBehaviorSanitizer, the tests
# labelled concurrency under ThreadSanitizer; each fuzz target briefly from its corpus.
# Set QELVA_QUICK=1 to skip the sanitizer and fuzz stages during development.
#
# Tests are picked by CTest label (tests/CMakeLists.txt gives each test file its labels),
# never by name.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$PWD

stage() { printf '\n==== %s\n' "$*"; }

# ctest with the labels to run; a label that selects nothing fails the stage.
run_tests() {  # <build dir> <ctest arguments...>
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@"
}

stage "unit tests"
run_tests "$build" -L unit -j2

stage "lock annotations and naming rule (clang-tidy)"
# clang's -Wthread-safety needs clang's front end, not a clang build: a clang configuration
# gives the compile commands (nothing is built; no source includes a generated header), and
# one clang-tidy pass over them refuses a GUARDED_BY member touched without its lock or a
# REQUIRES function called without it, and a name of src/ that breaks the naming rule.
CC=clang CXX=clang++ cmake -S . -B "$build-clang" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DQELVA_THREAD_SAFETY=ON >/dev/null
tests/naming.sh "$build-clang"

# Throwaway database servers in a temporary directory, stopped by their process ids on
# every way out of this script.
servers=$(mktemp -d)
cleanup() {
  tests/servers/stop.sh "$servers" || true
  rm -rf "$servers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
stage "starting test database servers"
tests/servers/start.sh "$servers"
set -a
# shellcheck source=/dev/null
. "$servers/env"
set +a

stage "integration tests"
run_tests "$build" -L integration -j2

stage "browser tests"
# The application served by the real binary and the exported page, in headless Chromium,
# against the same database servers.
(cd tests/browser && QELVA_BIN="$root/$build/qelva" \
  QELVA_CHAT_SERVER="$root/$build/tests/qelva_chat_server" \
  QELVA_DOCGEN="$root/$build/tests/qelva_docgen" node --test)

if [[ ${QELVA_QUICK:-} == 1 ]]; then
  exit 0
fi

# Sanitizer builds share nothing with the main build.
sanitized() {  # <kind> <dir>
  # -O1 keeps the compile short and the instrumented tests quick enough.
  cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DQELVA_SANITIZE="$1" >/dev/null
  cmake --build "$2" --target qelva_unit qelva_integration qelva_store_writer qelva >/dev/null
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
sanitized address "$build-asan"
# The tests labelled process (kill and restart, load) measure the real process, not
# memory safety; they ran above and are left out here to keep the run within its time.
run_tests "$build-asan" -L 'unit|integration' -LE process -j2

stage "ThreadSanitizer (tests labelled concurrency)"
sanitized thread "$build-tsan"
run_tests "$build-tsan" -L concurrency -LE process -j2

if [[ -x tests/fuzz/run.sh ]]; then
  stage "fuzzing (brief, from the committed corpus)"
  tests/fuzz/run.sh "${QELVA_FUZZ_SECONDS:-10}"
fi
