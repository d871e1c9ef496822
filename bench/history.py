#!/usr/bin/env python3
"""Times the scan history endpoints of running services side by side, in rounds: each round
runs every step against every service (the order of the services turning by one each
round), so that a machine getting busier or quieter touches all of them alike. The first
round is a warm-up and is not recorded. For every request it records the wall time (connect
to the last byte of the answer, which is read and discarded), the CPU time of the service
and of the database server meanwhile, the size of the answer and how far it raised the
service's peak memory; at the end, each service's peak memory (VmHWM). Before the next
request it waits until the service's thread for the last connection has ended.

Usage: history.py steps|full --runs N --out FILE [--repeat N] [--database DB]
                  [--server-pid PID] SERVICE...
SERVICE is NAME:PORT:PID:SCAN, SCAN the id of the stored scan to open, export and compare.

steps: per round, each step --repeat times in a row: one more scan is stored (POST /api/scan
       with conn_id=1, the service having no AI key); the light listing is read (which gives
       the new scans' ids); the stored scan SCAN is opened (GET /api/schema), exported (HTML)
       and compared with the newest scan (GET /api/diff); the new scans are deleted again, so
       that every round finds the history as it was.
full:  per round, the full listing (GET /api/scans, every schema text included), --repeat
       times.
"""

import argparse
import http.client
import json
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")

CHUNK = 1 << 20


def cpu_seconds(pid):
    """User plus system time of the process, the threads that have ended included (every
    connection has a thread of its own); in clock ticks, so a single request's figure is
    coarse and the report takes the mean of all rounds."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def status_kib(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Service:
    server_pid = None  # the database server's, whose CPU time the scans take

    def __init__(self, spec):
        self.name, port, pid, scan = spec.split(":")
        self.port, self.pid, self.scan = int(port), int(pid), int(scan)
        self.idle_kib = status_kib(self.pid, "VmHWM")
        # The threads of the idle service: every connection runs on a thread of its own.
        samples = []
        for _ in range(10):
            samples.append(self.threads())
            time.sleep(0.05)
        self.idle_threads = min(samples)
        self.steps = {}
        self.new_ids = []  # the scans stored this round, above SCAN as ids only grow

    def threads(self):
        return status_kib(self.pid, "Threads")

    def settle(self):
        """Waits until the thread of the last connection has ended. A thread still ending
        when the next connection's starts makes the allocator give the new one an arena of
        its own, and the peak memory would then depend on that race rather than on the
        request."""
        deadline = time.monotonic() + 3
        while self.threads() > self.idle_threads and time.monotonic() < deadline:
            time.sleep(0.002)

    def request(self, method, path, form=None, keep=False, ok=(200,)):
        """One request on a fresh connection: its figures, the answer's text if kept."""
        body = None
        headers = {}
        if form is not None:
            body = "&".join(f"{k}={v}" for k, v in form.items())
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        hwm = status_kib(self.pid, "VmHWM")
        cpu = cpu_seconds(self.pid)
        server = cpu_seconds(self.server_pid) if self.server_pid else 0
        start = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        size, kept = 0, []
        while chunk := res.read(CHUNK):
            size += len(chunk)
            if keep or res.status not in ok:
                kept.append(chunk)
        conn.close()
        wall = time.perf_counter() - start
        self.settle()
        cpu = cpu_seconds(self.pid) - cpu
        server = (cpu_seconds(self.server_pid) if self.server_pid else 0) - server
        text = b"".join(kept)
        if res.status not in ok:
            sys.exit(f"history: {self.name}: {method} {path} answered {res.status}: "
                     f"{text[:500].decode(errors='replace')}")
        raised = status_kib(self.pid, "VmHWM") - hwm
        return {"wall": wall, "cpu": cpu, "server_cpu": server, "bytes": size,
                "raised_kib": raised}, text

    def record(self, step, figures, warm_up):
        s = self.steps.setdefault(step, {"wall": [], "cpu": [], "server_cpu": [], "bytes": [],
                                         "raised_kib": 0})
        # How far this step raised the service's peak, warm-up included: where the peak
        # comes from.
        s["raised_kib"] += figures["raised_kib"]
        if not warm_up:
            for key in ("wall", "cpu", "server_cpu", "bytes"):
                s[key].append(figures[key])
        print(f"  {'warm-up' if warm_up else 'round'} {self.name:<8} {step:<8} "
              f"{figures['wall']:8.3f} s wall {figures['cpu']:7.3f} s cpu "
              f"{figures['bytes'] / 1048576:9.2f} MB, peak +{figures['raised_kib'] / 1024:.1f} MB",
              flush=True)


def store(s, database, warm_up):
    figures, _ = s.request("POST", "/api/scan", {"conn_id": 1, "database": database},
                           ok=(200, 206))
    s.record("store", figures, warm_up)


def light(s, _, warm_up):
    figures, text = s.request("GET", "/api/scans?light=1", keep=True)
    scans = json.loads(text)
    if any("schema_json" in r and r["schema_json"] for r in scans):
        sys.exit(f"history: {s.name}: the light listing carries schema texts")
    s.new_ids = sorted(r["id"] for r in scans if r["id"] > s.scan)
    s.listed = len(scans)
    s.record("light", figures, warm_up)


def open_schema(s, _, warm_up):
    s.record("open", s.request("GET", f"/api/schema?scan_id={s.scan}")[0], warm_up)


def export(s, _, warm_up):
    s.record("export", s.request("GET", f"/api/export/html/{s.scan}")[0], warm_up)


def diff(s, _, warm_up):
    s.record("diff", s.request("GET", f"/api/diff?scan_a={s.scan}&scan_b={s.new_ids[-1]}")[0],
             warm_up)


def delete(s, _, warm_up):
    if not s.new_ids:
        sys.exit(f"history: {s.name}: the stored scan was not listed")
    s.record("delete", s.request("POST", "/api/scans/delete", {"id": s.new_ids.pop()})[0],
             warm_up)


def full(s, _, warm_up):
    s.record("full", s.request("GET", "/api/scans")[0], warm_up)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("steps", "full"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--out", required=True)
    p.add_argument("--database", default="qelva_bench")
    p.add_argument("--repeat", type=int, default=1, help="times each step runs a round")
    p.add_argument("--server-pid", type=int, help="the database server's process id")
    p.add_argument("services", nargs="+")
    a = p.parse_args()
    Service.server_pid = a.server_pid
    services = [Service(spec) for spec in a.services]
    if a.mode == "steps":
        steps = [store, light, open_schema, export, diff, delete]
    else:
        steps = [full]
    steps = [step for step in steps for _ in range(a.repeat)]
    for round_ in range(a.runs + 1):
        turn = services[round_ % len(services):] + services[:round_ % len(services)]
        for step in steps:
            for s in turn:
                step(s, a.database, round_ == 0)
    figures = {}
    for s in services:
        figures[s.name] = {"idle_kib": s.idle_kib, "peak_kib": status_kib(s.pid, "VmHWM"),
                           "rounds": a.runs, "repeat": a.repeat, "steps": s.steps}
        if a.mode == "steps":
            figures[s.name]["listed"] = s.listed
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
