#!/usr/bin/env bash
# Runs every suite against freshly started test services, then stops what it started.
# Usage: tests/run.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

ctest --test-dir "$build" --output-on-failure -L unit -j2

# Integration tests: throwaway database servers in a temporary directory, stopped by
# their process ids on every way out of this script.
servers=$(mktemp -d)
cleanup() {
  tests/servers/stop.sh "$servers" || true
  rm -rf "$servers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tests/servers/start.sh "$servers"
set -a
# shellcheck source=/dev/null
. "$servers/env"
set +a
ctest --test-dir "$build" --output-on-failure -L integration -j2

# Browser tests: the application served by the real binary and the exported page, in
# headless Chromium, against the same database servers.
(cd tests/browser && QELVA_BIN="$build/qelva" QELVA_CHAT_SERVER="$build/tests/qelva_chat_server" \
  QELVA_DOCGEN="$build/tests/qelva_docgen" node --test)
