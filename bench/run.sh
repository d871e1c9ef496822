#!/usr/bin/env bash
# Qelva's benchmarks (make bench): builds the service and the benchmark programs in their
# own Release build directory, starts throwaway MariaDB and PostgreSQL servers with a
# generated schema, runs the scan, inference and export benchmarks, stops everything it
# started (by process id) and prints a summary table. See bench/README.md.
#
# Usage: bench/run.sh [scan] [catalogue] [network] [infer] [export] [history] [longscan] [page]
#        (default: all eight; the page benchmark alone starts no database server)
# Settings (environment): QELVA_BENCH_BUILD (build-bench), QELVA_BENCH_TABLES (1000),
# QELVA_BENCH_COLUMNS (20), QELVA_BENCH_RUNS (3; exports run three times as often, the
# history steps twice), QELVA_BENCH_DELAY_MS (200), QELVA_BENCH_HISTORY (200 stored scans),
# QELVA_BENCH_RTT_MS (0,20: the round trips the latency proxy adds in the network benchmark),
# QELVA_BENCH_KEEP=1 keeps the work directory (data, logs, raw figures),
# QELVA_BENCH_LONG_TABLES (10000) and QELVA_BENCH_LONG_DELAY_MS (20) for the long scan,
# QELVA_BENCH_BESIDE_TABLES (0: none) loads a second database of that many tables into
# MariaDB beside the benchmark's, before the scan and catalogue benchmarks,
# QELVA_BENCH_PAGE_TABLES (1000,10000: the stored scans the page benchmark opens) and
# QELVA_BENCH_PAGE_TIMEOUT_S (120: how long one page measurement may take).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${QELVA_BENCH_BUILD:-build-bench}
tables=${QELVA_BENCH_TABLES:-1000}
columns=${QELVA_BENCH_COLUMNS:-20}
runs=${QELVA_BENCH_RUNS:-3}
delay_ms=${QELVA_BENCH_DELAY_MS:-200}
history=${QELVA_BENCH_HISTORY:-200}
((history > 1)) || { echo "run.sh: QELVA_BENCH_HISTORY must be above 1" >&2; exit 2; }
database=qelva_bench
selected=("$@")
((${#selected[@]})) || selected=(scan catalogue network infer export history longscan page)
wants() { [[ " ${selected[*]} " == *" $1 "* ]]; }
for b in "${selected[@]}"; do
  case $b in scan | catalogue | network | infer | export | history | longscan | page) ;; *) echo "run.sh: unknown benchmark $b" >&2; exit 2 ;; esac
done

work=$(mktemp -d /tmp/qelva-bench-XXXXXX)
chmod 0711 "$work"  # the PostgreSQL server runs as postgres and must reach its data
results=$work/results
mkdir -p "$results"
started=()  # services and test servers started here, stopped by id on the way out

cleanup() {
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  tests/servers/stop.sh "$work/servers" || true
  if [[ ${QELVA_BENCH_KEEP:-0} == 1 ]]; then
    echo "run.sh: work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '\n== %s (load average %s)\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A /proc/<pid>/status field in KiB.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Starts the real service in its own directory (it reads and writes config.json in its
# working directory) with <dir>/data as its data directory; sets svc_pid and svc_url.
start_service() {
  local dir=$1 port
  port=$(free_port)
  mkdir -p "$dir/data"
  (cd "$dir" && QELVA_SECRET=bench QELVA_PORT=$port QELVA_DATA_DIR=$dir/data \
    exec "$root/$build/qelva") >"$dir/service.log" 2>&1 &
  svc_pid=$!
  started+=("$svc_pid")
  svc_url=http://127.0.0.1:$port
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$svc_url/api/health" && return 0
    sleep 0.1
  done
  echo "run.sh: the service did not come up; see $dir/service.log" >&2
  return 1
}

stop_service() {
  kill -TERM "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
}

# --- Build and data --------------------------------------------------------------------
log "build ($build, Release)"
# Warnings do not fail this build: at -O3 GCC 12 reports overlapping copies and unset
# members inside std::string and std::optional that its -O2 analysis (the tested build,
# which does fail on a warning) does not see.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVA_BENCH=ON -DQELVA_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target qelva qelva_chat_server qelva_latency_proxy qelva_bench_scan \
  qelva_bench_infer qelva_bench_export qelva_bench_history qelva_bench_page | tail -n 1

# Every benchmark but the page benchmark reads the generated schema from the servers.
needs_servers=0
for b in "${selected[@]}"; do [[ $b == page ]] || needs_servers=1; done

if ((needs_servers)); then
  log "generate and load $tables tables x $columns columns"
  python3 bench/gen_schema.py --tables "$tables" --columns "$columns" --database "$database" \
    --out "$work/gen"
  tests/servers/start.sh "$work/servers"
  set -a
  # shellcheck source=/dev/null
  . "$work/servers/env"
  set +a
  export PGPASSWORD=$QELVA_TEST_PG_PASSWORD MYSQL_PWD=$QELVA_TEST_MYSQL_PASSWORD
  export QELVA_BENCH_PASSWORD=$QELVA_TEST_MYSQL_PASSWORD  # both servers share it
  my_client=(mariadb --no-defaults -h 127.0.0.1 -P "$QELVA_TEST_MYSQL_PORT" -u root
    --default-character-set=utf8mb4)
  pg_client=(psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$QELVA_TEST_PG_PORT" -U postgres)
  "${my_client[@]}" <"$work/gen/mysql.sql"
  "${pg_client[@]}" -d postgres -f "$work/gen/postgres.sql" >"$work/pg-load.log" 2>&1 ||
    { cat "$work/pg-load.log" >&2; exit 1; }
  sqlite3 "$work/gen/bench.sqlite" <"$work/gen/sqlite.sql"
  # A large database beside the benchmark's: catalogue reads that are not pinned to the
  # scanned schema, or that join information_schema views, grow with it.
  beside=${QELVA_BENCH_BESIDE_TABLES:-0}
  if ((beside > 0)); then
    log "generate and load $beside tables x $columns columns beside (MariaDB)"
    python3 bench/gen_schema.py --tables "$beside" --columns "$columns" --database qelva_beside \
      --out "$work/gen-beside"
    "${my_client[@]}" <"$work/gen-beside/mysql.sql"
  fi

  # The MariaDB schema as the scanner reads it feeds the inference, export and history
  # benchmarks.
  scan_memory() {  # <type> <port> <user> <name>
    "$build/bench/qelva_bench_scan" --type "$1" --host 127.0.0.1 --port "$2" --user "$3" \
      --database "$database" --samples 3 --schema-out "$work/schema_$4.json" \
      >"$results/scan_memory_$4.json"
  }
  scan_memory mysql "$QELVA_TEST_MYSQL_PORT" root mysql
fi

# --- Scan: ScanSchema against the replay of its queries and the dump tools -------------
if wants scan; then
  log "scan benchmark ($runs rounds after a warm-up, medians)"
  scan_memory postgresql "$QELVA_TEST_PG_PORT" postgres pg
  scan_cmd="$build/bench/qelva_bench_scan --host 127.0.0.1 --database $database --samples 3 --encode 0"
  my_cmd="mariadb --no-defaults -h 127.0.0.1 -P $QELVA_TEST_MYSQL_PORT -u root --default-character-set=utf8mb4 $database"
  pg_cmd="psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p $QELVA_TEST_PG_PORT -U postgres -d $database -o /dev/null"
  my_scan="$scan_cmd --type mysql --port $QELVA_TEST_MYSQL_PORT --user root"
  pg_scan="$scan_cmd --type postgresql --port $QELVA_TEST_PG_PORT --user postgres"
  python3 bench/interleave.py --runs "$runs" --server mysql --server-pid "$QELVA_TEST_MYSQL_PID" \
    --out "$results/scan_mysql.json" \
    "scanschema=$my_scan" \
    "replay=$my_cmd -e 'source $work/gen/replay_mysql.sql'" \
    "replay_prepared=$my_cmd -e 'source $work/gen/replay_mysql_prepared.sql'" \
    "replay_driver=$my_scan --replay $work/gen/replay_mysql.sql" \
    "dump=mysqldump --no-defaults -h 127.0.0.1 -P $QELVA_TEST_MYSQL_PORT -u root --no-data $database"
  python3 bench/interleave.py --runs "$runs" --server pg --server-pid "$QELVA_TEST_PG_PID" \
    --out "$results/scan_pg.json" \
    "scanschema=$pg_scan" \
    "replay=$pg_cmd -f $work/gen/replay_pg.sql" \
    "replay_prepared=$pg_cmd -f $work/gen/replay_pg_prepared.sql" \
    "dump=pg_dump -h 127.0.0.1 -p $QELVA_TEST_PG_PORT -U postgres --schema-only -n $database $database"
  # SQLite: the same queries in the sqlite3 shell on the same file, read-only as the
  # scanner opens it.
  sqlite_file=$work/gen/bench.sqlite
  sqlite_scan="$build/bench/qelva_bench_scan --type sqlite --path $sqlite_file --samples 3"
  $sqlite_scan --schema-out "$work/schema_sqlite.json" >"$results/scan_memory_sqlite.json"
  python3 bench/interleave.py --runs "$runs" --server none --out "$results/scan_sqlite.json" \
    "scanschema=$sqlite_scan --encode 0" \
    "replay=sqlite3 -readonly $sqlite_file '.read $work/gen/replay_sqlite.sql'" \
    "replay_driver=$sqlite_scan --replay $work/gen/replay_sqlite.sql" \
    "dump=sqlite3 -readonly $sqlite_file .schema"
fi

# --- Catalogue: each catalogue query of one scan, as the servers time it ---------------
if wants catalogue; then
  log "catalogue queries of one scan, timed by the servers' logs"
  scan_cmd="$build/bench/qelva_bench_scan --host 127.0.0.1 --database $database --samples 3 --encode 0"
  python3 bench/catalogue_log.py --dialect mysql \
    --client "${my_client[*]} --batch --skip-column-names" \
    --scan "$scan_cmd --type mysql --port $QELVA_TEST_MYSQL_PORT --user root" \
    --out "$results/catalogue_mysql.json"
  python3 bench/catalogue_log.py --dialect pg --client "${pg_client[*]} -d postgres" \
    --pg-log "$work/servers/pgrun/pg.log" \
    --scan "$scan_cmd --type postgresql --port $QELVA_TEST_PG_PORT --user postgres" \
    --out "$results/catalogue_pg.json"
fi

# --- Network: scans through the latency proxy, per-table reference and dump tools -----
if wants network; then
  log "network benchmark (round trips added: ${QELVA_BENCH_RTT_MS:-0,20} ms)"
  # The bulk reading and the per-table reference agree on the generated schema.
  for kind in "mysql $QELVA_TEST_MYSQL_PORT root" "postgresql $QELVA_TEST_PG_PORT postgres"; do
    read -r type port user <<<"$kind"
    "$build/bench/qelva_bench_scan" --type "$type" --host 127.0.0.1 --port "$port" \
      --user "$user" --database "$database" --samples 3 --compare 1 \
      >"$results/scan_compare_$type.json"
  done
  start_service "$work/svc-network"
  python3 bench/network.py --proxy "$build/tests/qelva_latency_proxy" \
    --scan-bin "$build/bench/qelva_bench_scan" --service "$svc_url" --database "$database" \
    --password "$QELVA_TEST_MYSQL_PASSWORD" --mysql-port "$QELVA_TEST_MYSQL_PORT" \
    --pg-port "$QELVA_TEST_PG_PORT" --rtt-ms "${QELVA_BENCH_RTT_MS:-0,20}" --runs "$runs" \
    --out "$results/network.json"
  stop_service
fi

# --- Inference: InferComments against a chat server that answers after a delay --------
if wants infer; then
  log "inference benchmark (answers after $delay_ms ms)"
  "$build/tests/qelva_chat_server" --delay-ms "$delay_ms" >"$work/chat.out" 2>&1 &
  chat_pid=$!
  started+=("$chat_pid")
  for _ in $(seq 100); do grep -q '^port ' "$work/chat.out" && break; sleep 0.1; done
  chat_url=http://127.0.0.1:$(awk '/^port /{ print $2 }' "$work/chat.out")
  "$build/bench/qelva_bench_infer" --base-url "$chat_url" --schema "$work/schema_mysql.json" \
    --tables 100 --delay-ms "$delay_ms" --runs 3 >"$results/infer.json"

  # The real service scanning every table with inference: its peak memory.
  # The AI base address is given at start: a new one posted to the settings takes the
  # access token; the settings post below then only adds the key.
  DEEPSEEK_BASE=$chat_url start_service "$work/svc-scan"
  idle=$(status_kib "$svc_pid" VmHWM)
  curl -sf -o /dev/null -X POST "$svc_url/api/settings" -H 'Content-Type: application/json' \
    -d "{\"ai_key\":\"sk-bench\",\"ai_base_url\":\"$chat_url\"}"
  curl -sf -o /dev/null -X POST "$svc_url/api/connections/save" \
    -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench\",\"db_type\":\"mysql\",\"host\":\"127.0.0.1\",\"port\":\"$QELVA_TEST_MYSQL_PORT\",\"user\":\"root\",\"password\":\"$QELVA_TEST_MYSQL_PASSWORD\"}"
  started_at=$(date +%s.%N)
  status=$(curl -s -o "$work/scan-answer.json" -w '%{http_code}' -X POST "$svc_url/api/scan" \
    -d "conn_id=1&database=$database")
  seconds=$(python3 -c "import time; print(time.time() - $started_at)")
  peak=$(status_kib "$svc_pid" VmHWM)
  stop_service
  errors=$(grep -o '"_error"' "$work/scan-answer.json" | wc -l || true)
  printf '{"status":%s,"seconds":%s,"idle_kib":%s,"peak_rss_kib":%s,"answer_bytes":%s,"scans_json_bytes":%s,"table_errors":%s}\n' \
    "$status" "$seconds" "$idle" "$peak" "$(stat -c %s "$work/scan-answer.json")" \
    "$(stat -c %s "$work/svc-scan/data/scans/1.json")" "$errors" >"$results/service_scan.json"
fi

# --- Export: both documents over HTTP against the floor of reading the store -----------
if wants export; then
  log "export benchmark ($((runs * 3)) runs each, medians)"
  "$build/bench/qelva_bench_export" seed --data-dir "$work/export-data" \
    --schema "$work/schema_mysql.json" >"$results/export_seed.json"
  "$build/bench/qelva_bench_export" floor --data-dir "$work/export-data" --runs $((runs * 3)) \
    >"$results/export_floor.json"
  for kind in html markdown; do
    "$build/bench/qelva_bench_export" steps --data-dir "$work/export-data" --doc "$kind" \
      >"$results/export_steps_$kind.json"
  done
  for kind in html markdown; do
    # A fresh service per document, so that its peak memory belongs to that document.
    rm -rf "$work/svc-$kind"
    mkdir -p "$work/svc-$kind"
    cp -r "$work/export-data" "$work/svc-$kind/data"
    start_service "$work/svc-$kind"
    idle=$(status_kib "$svc_pid" VmHWM)
    before=$(cpu_ticks "$svc_pid")
    hyperfine -N --style basic --warmup 1 --runs $((runs * 3)) \
      --export-json "$results/export_$kind.json" -n "$kind" \
      "curl -sf -o /dev/null $svc_url/api/export/$kind/1"
    after=$(cpu_ticks "$svc_pid")
    peak=$(status_kib "$svc_pid" VmHWM)
    stop_service
    file=$work/svc-$kind/data/exports/1/$([[ $kind == html ]] && echo index.html || echo data_dictionary.md)
    printf '{"idle_kib":%s,"peak_rss_kib":%s,"cpu_seconds_per_export":%s,"document_bytes":%s}\n' \
      "$idle" "$peak" "$(python3 -c "print(($after - $before) / $(getconf CLK_TCK) / $((runs * 3 + 1)))")" \
      "$(stat -c %s "$file")" >"$results/export_${kind}_service.json"
  done
fi

# --- History: 1 stored scan against a long history, side by side ----------------------
if wants history; then
  log "history benchmark (1 against $history stored scans, $((runs * 2)) rounds after a warm-up)"
  for n in 1 "$history"; do
    rm -rf "$work/hist-$n"
    "$build/bench/qelva_bench_history" seed --data-dir "$work/hist-$n/data" \
      --schema "$work/schema_mysql.json" --scans "$n" --port "$QELVA_TEST_MYSQL_PORT" \
      --password "$QELVA_TEST_MYSQL_PASSWORD" >"$results/history_seed_$n.json"
  done
  # The store's own share of storing and deleting one more scan, in this process.
  "$build/bench/qelva_bench_history" save --small "$work/hist-1/data" \
    --large "$work/hist-$history/data" --schema "$work/schema_mysql.json" --runs $((runs * 2)) \
    >"$results/history_save.json"
  # Both services run side by side, one per directory. The full listing, whose answer is
  # the whole history, runs against fresh services afterwards, so that its memory stays
  # out of the peak of the other steps.
  for mode in steps full; do
    rounds=$runs repeat=1
    [[ $mode == steps ]] && rounds=$((runs * 2)) repeat=3
    specs=()
    svc_pids=()
    for n in 1 "$history"; do
      start_service "$work/hist-$n"
      svc_pids+=("$svc_pid")
      specs+=("$n:${svc_url##*:}:$svc_pid:$n")
    done
    python3 bench/history.py "$mode" --runs "$rounds" --repeat "$repeat" --database "$database" \
      --server-pid "$QELVA_TEST_MYSQL_PID" --out "$results/history_$mode.json" "${specs[@]}"
    for svc_pid in "${svc_pids[@]}"; do stop_service; done
  done
  # Where the full listing's time and memory go, step by step in one process.
  "$build/bench/qelva_bench_history" listing --data-dir "$work/hist-$history/data" \
    >"$results/history_listing.json"
fi

# --- Long scan: many tables, a fast model, the service watched from outside -----------
if wants longscan; then
  long_tables=${QELVA_BENCH_LONG_TABLES:-10000}
  long_delay=${QELVA_BENCH_LONG_DELAY_MS:-20}
  log "long scan ($long_tables tables x $columns columns, answers after $long_delay ms)"
  python3 bench/gen_schema.py --tables "$long_tables" --columns "$columns" --database qelva_long \
    --out "$work/gen-long"
  "${my_client[@]}" <"$work/gen-long/mysql.sql"
  "$build/tests/qelva_chat_server" --delay-ms "$long_delay" >"$work/chat-long.out" 2>&1 &
  started+=("$!")
  for _ in $(seq 100); do grep -q '^port ' "$work/chat-long.out" && break; sleep 0.1; done
  long_chat=http://127.0.0.1:$(awk '/^port /{ print $2 }' "$work/chat-long.out")
  start_service "$work/svc-long"
  curl -sf -o /dev/null -X POST "$svc_url/api/settings" -H 'Content-Type: application/json' \
    -d "{\"ai_key\":\"sk-bench\",\"ai_base_url\":\"$long_chat\"}"
  curl -sf -o /dev/null -X POST "$svc_url/api/connections/save" \
    -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench\",\"db_type\":\"mysql\",\"host\":\"127.0.0.1\",\"port\":\"$QELVA_TEST_MYSQL_PORT\",\"user\":\"root\",\"password\":\"$QELVA_TEST_MYSQL_PASSWORD\"}"
  python3 bench/long_scan.py --url "$svc_url" --pid "$svc_pid" --database qelva_long \
    --answer "$work/long-answer.json" --data-dir "$work/svc-long/data" \
    --delay-ms "$long_delay" >"$results/long_scan.json"
  stop_service
  cat "$results/long_scan.json"
fi

# --- Page: both pages in headless Chromium on large stored scans ----------------------
if wants page; then
  page_tables=${QELVA_BENCH_PAGE_TABLES:-1000,10000}
  log "page benchmark ($page_tables tables x $columns columns, headless Chromium)"
  QELVA_BIN=$root/$build/qelva node bench/page_bench.mjs --seed-bin "$build/bench/qelva_bench_page" \
    --tables "$page_tables" --columns "$columns" --out "$results" >/dev/null
fi

log "summary"
python3 bench/report.py "$results" "$tables" "$columns"
rm -rf "$build/bench-results"
cp -r "$results" "$build/bench-results"
echo "raw figures: $build/bench-results/"
