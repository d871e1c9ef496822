#!/usr/bin/env python3
"""Each catalogue query of one scan as the database server itself timed it: MariaDB's slow
query log with long_query_time=0 (written to the mysql.slow_log table), PostgreSQL's log
with log_min_duration_statement=0 (the parse, bind and execute steps of one statement added
up). The logs are turned on, the scan command runs once, the logs are read and turned off
again. A statement is a catalogue query unless it is a table's sample or count query.

Usage: catalogue_log.py --dialect mysql|pg --client CMD --pg-log FILE --scan CMD --out FILE
  --client: the command-line client for the server's administration statements, split
            like a shell would split it (mariadb --batch --skip-column-names ... /
            psql ... -d postgres)
  --pg-log: the PostgreSQL server's log file (pg only)
Writes {"statements": [{"seconds": s, "text": t}, ...] (slowest first), "scan_seconds": s}.
"""

import argparse
import json
import re
import shlex
import subprocess
import sys
import time

# The per-table statements of a scan; everything else it sends reads the catalogue.
PER_TABLE = re.compile(r"^\s*SELECT (\* FROM|COUNT\(\*\) FROM) ", re.S)
# This script's own statements, logged once the logs are on.
OWN = re.compile(r"^\s*(SET GLOBAL|ALTER SYSTEM|SELECT pg_reload_conf)")


def run_client(client, sql):
    done = subprocess.run(shlex.split(client), input=sql, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"catalogue_log: {client} failed: {done.stderr}")
    return done.stdout


def mysql_statements(client, scan):
    run_client(client, "SET GLOBAL log_output='TABLE'; TRUNCATE mysql.slow_log;"
               " SET GLOBAL long_query_time=0; SET GLOBAL slow_query_log=ON;")
    try:
        seconds = run_scan(scan)
    finally:
        run_client(client, "SET GLOBAL slow_query_log=OFF; SET GLOBAL long_query_time=10;")
    # One row per statement, the client's batch form: tab-separated, line breaks, tabs and
    # backslashes inside a value escaped.
    out = run_client(client, "SELECT TIME_TO_SEC(query_time) + MICROSECOND(query_time) / 1e6,"
                     " sql_text FROM mysql.slow_log ORDER BY start_time; TRUNCATE mysql.slow_log;")
    unescape = {"n": "\n", "t": "\t", "\\": "\\", "0": "\0"}
    statements = []
    for line in out.splitlines():
        value, _, text = line.partition("\t")
        text = re.sub(r"\\(.)", lambda m: unescape.get(m.group(1), m.group(1)), text)
        statements.append({"seconds": float(value), "text": text})
    return statements, seconds


# A line that opens a log entry: PostgreSQL's default prefix (time, process id).
PG_ENTRY = re.compile(r"^\d{4}-\d\d-\d\d [\d:.]+ \S+ \[(\d+)\] (\w+):  (.*)$")
PG_DURATION = re.compile(r"duration: ([\d.]+) ms  (statement|parse|bind|execute) ?[^:]*: (.*)$", re.S)


def pg_statements(client, log_file, scan):
    with open(log_file, "rb") as f:
        f.seek(0, 2)
        start = f.tell()
    run_client(client, "ALTER SYSTEM SET log_min_duration_statement = 0; SELECT pg_reload_conf();")
    time.sleep(0.5)  # the reload reaches the postmaster
    try:
        seconds = run_scan(scan)
    finally:
        run_client(client, "ALTER SYSTEM RESET log_min_duration_statement; SELECT pg_reload_conf();")
    time.sleep(0.5)  # the last backend's lines reach the log
    with open(log_file, "rb") as f:
        f.seek(start)
        text = f.read().decode("utf-8", "replace")

    entries = []  # (pid, level, text)
    for line in text.splitlines():
        m = PG_ENTRY.match(line)
        if m:
            entries.append([m.group(1), m.group(2), m.group(3)])
        elif entries:
            entries[-1][2] += "\n" + line
    statements = []
    current = {}  # by process: the statement whose steps are being added up
    for pid, level, body in entries:
        m = PG_DURATION.match(body) if level == "LOG" else None
        if not m:
            continue
        ms, step, sql = float(m.group(1)), m.group(2), m.group(3)
        open_one = current.get(pid)
        if step in ("bind", "execute") and open_one is not None and open_one["text"] == sql:
            open_one["seconds"] += ms / 1000
            continue
        entry = {"seconds": ms / 1000, "text": sql}
        statements.append(entry)
        current[pid] = entry
    return statements, seconds


def run_scan(scan):
    started = time.monotonic()
    done = subprocess.run(shlex.split(scan), stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"catalogue_log: the scan failed: {scan}")
    return time.monotonic() - started


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dialect", choices=("mysql", "pg"), required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--pg-log")
    p.add_argument("--scan", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    if a.dialect == "mysql":
        statements, seconds = mysql_statements(a.client, a.scan)
    else:
        statements, seconds = pg_statements(a.client, a.pg_log, a.scan)
    catalogue = [s for s in statements
                 if not PER_TABLE.match(s["text"]) and not OWN.match(s["text"])]
    catalogue.sort(key=lambda s: -s["seconds"])
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump({"statements": catalogue, "logged": len(statements), "scan_seconds": seconds},
                  f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
