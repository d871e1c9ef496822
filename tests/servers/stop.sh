#!/usr/bin/env bash
# Stops the servers that start.sh started in <dir>, by the process ids recorded in
# <dir>/env, and waits until they are gone. Safe to run twice.
# Usage: tests/servers/stop.sh <dir>
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
env_file="$1/env"
[[ -f $env_file ]] || exit 0

pids=()
while IFS='=' read -r key value; do
  case $key in
    # SIGTERM is MariaDB's clean shutdown, SIGINT PostgreSQL's fast one.
    QELVA_TEST_MYSQL_PID) kill -TERM "$value" 2>/dev/null || true; pids+=("$value") ;;
    QELVA_TEST_PG_PID) kill -INT "$value" 2>/dev/null || true; pids+=("$value") ;;
  esac
done <"$env_file"

for pid in "${pids[@]}"; do
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || continue 2
    sleep 0.1
  done
  echo "stop.sh: process $pid still running after 30 s; sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
done
# The ids are spent; a second stop must not signal whatever reuses them.
rm -f "$env_file"
