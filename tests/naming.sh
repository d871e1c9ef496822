#!/usr/bin/env bash
# The naming rule of CONTRIBUTING.md over every source file of the service (clang-tidy's
# readability-identifier-naming with the options in .clang-tidy), and in the same pass
# clang's lock analysis (-Wthread-safety, as errors) over those files and the test files
# that declare lock annotations of their own (tests/.clang-tidy checks only that).
# Usage: tests/naming.sh <clang build dir>   (a directory configured with clang, whose
# compile_commands.json clang-tidy reads; g++'s flags are not all known to clang-tidy)
set -euo pipefail
cd "$(dirname "$0")/.."
db=${1:?usage: tests/naming.sh <clang build dir>}
[[ -f $db/compile_commands.json ]] || { echo "naming: no $db/compile_commands.json" >&2; exit 2; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy exits non-zero when any file has a finding (warnings are errors here).
# Test files for the lock analysis: those that name an annotation, or all of them once a
# test header does.
mapfile -t annotated < <(grep -rlE --include='*.cpp' --include='*.h' --exclude-dir=node_modules \
  '\b(GUARDED_BY|REQUIRES|ACQUIRE|RELEASE|EXCLUDES)\(' tests | sed "s|^.*\.h$|tests/|; s|^|$PWD/|" | sort -u)
if ! run-clang-tidy -p "$db" -j "$(nproc)" -quiet -extra-arg=-Wthread-safety \
  -extra-arg=-Werror=thread-safety "$PWD/src/" "${annotated[@]}" >"$log" 2>&1; then
  grep -E 'error:|warning:' -A3 "$log" | sed 's/\x1b\[[0-9;]*m//g' >&2 || cat "$log" >&2
  echo "naming: the names above break the rule in CONTRIBUTING.md, or the lock use its annotations" >&2
  exit 1
fi
echo "naming: every name in src/ follows the rule; every lock annotation holds"
