#!/usr/bin/env bash
# The naming rule of CONTRIBUTING.md over every source file of the service (clang-tidy's
# readability-identifier-naming with the options in .clang-tidy).
# Usage: tests/naming.sh <clang build dir>   (a directory configured with clang, whose
# compile_commands.json clang-tidy reads; g++'s flags are not all known to clang-tidy)
set -euo pipefail
cd "$(dirname "$0")/.."
db=${1:?usage: tests/naming.sh <clang build dir>}
[[ -f $db/compile_commands.json ]] || { echo "naming: no $db/compile_commands.json" >&2; exit 2; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy exits non-zero when any file has a finding (warnings are errors here).
if ! run-clang-tidy -p "$db" -j "$(nproc)" -quiet "$PWD/src/" >"$log" 2>&1; then
  grep -E 'error:|warning:' -A3 "$log" | sed 's/\x1b\[[0-9;]*m//g' >&2 || cat "$log" >&2
  echo "naming: the names above break the rule in CONTRIBUTING.md" >&2
  exit 1
fi
echo "naming: every name in src/ follows the rule"
