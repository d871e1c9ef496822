#!/usr/bin/env python3
"""Runs one scan with inference through the real service and watches it from outside:
the service's thread count and peak memory (sampled from /proc every 50 ms), and the
scan's own progress (GET /api/jobs/progress), from which the time spent reading the
structure and the time spent storing after the last answer are taken.

Prints one JSON object: seconds (the whole scan request), structure_seconds, inference_seconds,
storing_seconds, tables, max_threads, idle_threads, peak_rss_kib, idle_rss_kib,
answer_bytes, schema_json_bytes, table_errors, retries, status.
Usage: long_scan.py --url http://127.0.0.1:P --pid PID --conn-id 1 --database D --answer FILE
       --schema-file DATA/scans/1.json
"""

import argparse
import json
import os
import threading
import time
import urllib.parse
import urllib.request


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--conn-id", default="1")
    ap.add_argument("--database", required=True)
    ap.add_argument("--answer", required=True)
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--delay-ms", type=int, default=20)
    args = ap.parse_args()

    job = os.environ.get("QELVA_BENCH_JOB", "bench-long-scan")
    idle_threads = status_field(args.pid, "Threads")
    idle_rss = status_field(args.pid, "VmHWM")
    done = threading.Event()
    result = {}

    def scan():
        body = urllib.parse.urlencode(
            {"conn_id": args.conn_id, "database": args.database, "job_id": job}).encode()
        started = time.monotonic()
        try:
            with urllib.request.urlopen(args.url + "/api/scan", body, timeout=3600) as r:
                data = r.read()
                result["status"] = r.status
        except urllib.error.HTTPError as e:
            data = e.read()
            result["status"] = e.code
        result["seconds"] = time.monotonic() - started
        with open(args.answer, "wb") as f:
            f.write(data)
        done.set()

    threading.Thread(target=scan, daemon=True).start()
    started = time.monotonic()
    max_threads = idle_threads
    phase_at = {}
    last = {}
    next_poll = 0.0
    while not done.is_set():
        try:
            max_threads = max(max_threads, status_field(args.pid, "Threads"))
        except OSError:
            break
        now = time.monotonic()
        if now >= next_poll:
            next_poll = now + 0.2
            try:
                with urllib.request.urlopen(
                        args.url + "/api/jobs/progress?id=" + job, timeout=5) as r:
                    last = json.load(r)
                phase_at.setdefault(last["phase"], now - started)
            except (urllib.error.URLError, OSError, ValueError):
                pass
        done.wait(0.05)
    peak = status_field(args.pid, "VmHWM")
    total = result.get("seconds", 0.0)
    structure_end = phase_at.get("asking_ai", phase_at.get("storing", total))
    storing_start = phase_at.get("storing", total)
    try:
        with urllib.request.urlopen(args.url + "/api/jobs/progress?id=" + job, timeout=5) as r:
            last = json.load(r)
    except (urllib.error.URLError, OSError, ValueError):
        pass
    answer_bytes = os.path.getsize(args.answer)
    with open(args.answer, "rb") as f:
        table_errors = f.read().count(b'"_error"')
    scans = os.path.join(args.data_dir, "scans")
    schema_bytes = max((os.path.getsize(os.path.join(scans, n)) for n in os.listdir(scans)
                        if n.endswith(".json") and n[0].isdigit()), default=0) \
        if os.path.isdir(scans) else 0
    print(json.dumps({
        "status": result.get("status", 0),
        "seconds": round(total, 3),
        "structure_seconds": round(structure_end, 3),
        "inference_seconds": round(storing_start - structure_end, 3),
        "storing_seconds": round(total - storing_start, 3),
        "tables": last.get("tables_total", 0),
        "retries": last.get("retries", 0),
        "max_threads": max_threads,
        "idle_threads": idle_threads,
        "peak_rss_kib": peak,
        "idle_rss_kib": idle_rss,
        "answer_bytes": answer_bytes,
        "schema_json_bytes": schema_bytes,
        "table_errors": table_errors,
        # The least possible time: the structure as read, then five answers at a time.
        "bound_seconds": round(structure_end + -(-last.get("tables_total", 0) // 5) *
                               args.delay_ms / 1000, 3),
    }))


if __name__ == "__main__":
    main()
