#!/usr/bin/env python3
"""Times several commands side by side, in rounds: each round runs every command once (the
order turning by one each round), so that a machine that gets busier or quieter during
the benchmark touches all commands alike. For every run it records the wall time, the
command's own CPU time and the database server's CPU time spent meanwhile.

Usage: interleave.py --runs N --server-pid PID --server mysql|pg --out FILE NAME=COMMAND...
       interleave.py --runs N --server none --out FILE NAME=COMMAND...   (no server: SQLite)
COMMAND is split like a shell would split it; its output is discarded. A failing command
stops the benchmark. The first round is a warm-up and is not recorded.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        # The fields after the command name, which may hold blanks: state is field 3.
        return f.read().rsplit(")", 1)[1].split()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return set(f.read().split())
    except OSError:
        return set()


def server_seconds(pid, kind):
    """MariaDB: its own CPU time (all threads). PostgreSQL: the CPU time of the backends
    that have ended, which the postmaster adds up when it reaps them."""
    if kind == "none":
        return 0.0
    fields = stat_fields(pid)
    # utime, stime, cutime, cstime are fields 14-17; here indexes 11-14.
    if kind == "mysql":
        return (int(fields[11]) + int(fields[12])) / TICK
    return (int(fields[13]) + int(fields[14])) / TICK


def run_once(argv, pid, kind, idle_children):
    before = server_seconds(pid, kind)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave: {shlex.join(argv)} failed:\n{err}")
    if kind == "pg":  # wait until the command's backend has ended and been reaped
        deadline = time.monotonic() + 3
        while children(pid) - idle_children and time.monotonic() < deadline:
            time.sleep(0.02)
    return wall, usage.ru_utime + usage.ru_stime, server_seconds(pid, kind) - before


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--server-pid", type=int, default=0)
    p.add_argument("--server", choices=("mysql", "pg", "none"), required=True)
    p.add_argument("--out", required=True)
    p.add_argument("commands", nargs="+")
    a = p.parse_args()
    commands = [(c.split("=", 1)[0], shlex.split(c.split("=", 1)[1])) for c in a.commands]
    idle_children = children(a.server_pid)
    figures = {name: {"wall": [], "cpu": [], "server_cpu": []} for name, _ in commands}
    for round_ in range(a.runs + 1):
        turn = commands[round_ % len(commands):] + commands[:round_ % len(commands)]
        for name, argv in turn:
            wall, cpu, server = run_once(argv, a.server_pid, a.server, idle_children)
            if round_ > 0:
                figures[name]["wall"].append(wall)
                figures[name]["cpu"].append(cpu)
                figures[name]["server_cpu"].append(server)
            print(f"  {'warm-up' if round_ == 0 else f'round {round_}'} {name:<16} "
                  f"{wall:7.3f} s wall {cpu:7.3f} s cpu {server:7.3f} s server cpu", flush=True)
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
