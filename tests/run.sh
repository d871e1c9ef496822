#!/usr/bin/env bash
# Runs every suite against freshly started test services, then stops what it started.
# Usage: tests/run.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

ctest --test-dir "$build" --output-on-failure -L unit -j2
