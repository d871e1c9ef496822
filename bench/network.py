#!/usr/bin/env python3
"""Scans across a network: every command reaches its database server through the latency
proxy (qelva_latency_proxy), once with no added delay and once with each added round trip
asked for. Commands: Qelva's scan through the service (POST /api/scan), the per-table
reference reading (qelva_bench_scan --per-table 1) and the dump tool (mysqldump --no-data,
pg_dump --schema-only). For every run it records the wall time and the round trips the
proxy forwarded (its turns: data from the client that follows data from the server).

Usage: network.py --proxy BIN --scan-bin BIN --service URL --database DB --password PW
                  --mysql-port P --pg-port P [--rtt-ms 0,20] [--runs N] --out FILE
The runs at no added delay are --runs rounds after a warm-up; the others run once each
(a per-table scan 20 ms away takes a minute). A failing command stops the benchmark.
"""

import argparse
import json
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request


def post(url, data, json_body=False):
    if json_body:
        req = urllib.request.Request(url, data=json.dumps(data).encode(),
                                     headers={"Content-Type": "application/json"})
    else:
        req = urllib.request.Request(url, data=urllib.parse.urlencode(data).encode())
    with urllib.request.urlopen(req, timeout=3600) as res:
        return res.status, res.read()


class Proxy:
    def __init__(self, binary, target_port, delay_ms):
        self.proc = subprocess.Popen(
            [binary, "--target-port", str(target_port), "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            sys.exit("network: the latency proxy did not start")
        self.port = int(line[1])

    def counts(self):
        """The counts since the last call, set back to zero."""
        self.proc.send_signal(signal.SIGUSR1)
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    for flag in ("--proxy", "--scan-bin", "--service", "--database", "--password", "--out"):
        ap.add_argument(flag, required=True)
    ap.add_argument("--mysql-port", type=int, required=True)
    ap.add_argument("--pg-port", type=int, required=True)
    ap.add_argument("--rtt-ms", default="0,20")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    rtts = [int(x) for x in args.rtt_ms.split(",")]

    servers = {
        "mysql": {"port": args.mysql_port, "user": "root", "type": "mysql"},
        "pg": {"port": args.pg_port, "user": "postgres", "type": "postgresql"},
    }
    results = {"rtt_ms": rtts, "servers": {}}
    for name, server in servers.items():
        results["servers"][name] = {}
        for rtt in rtts:
            # The proxy holds data half the round trip in each direction.
            proxy = Proxy(args.proxy, server["port"], rtt // 2)
            status, body = post(args.service + "/api/connections/save", {
                "name": f"bench {name} {rtt} ms", "db_type": server["type"],
                "host": "127.0.0.1", "port": str(proxy.port), "user": server["user"],
                "password": args.password}, json_body=True)
            conn_id = json.loads(body)["id"]
            db = args.database
            if name == "mysql":
                dump = ["mysqldump", "--no-defaults", "-h", "127.0.0.1", "-P", str(proxy.port),
                        "-u", "root", "--no-data", db]
            else:
                dump = ["pg_dump", "-h", "127.0.0.1", "-p", str(proxy.port), "-U", "postgres",
                        "--schema-only", "-n", db, db]
            per_table = [args.scan_bin, "--type", server["type"], "--host", "127.0.0.1",
                         "--port", str(proxy.port), "--user", server["user"], "--database", db,
                         "--samples", "3", "--encode", "0", "--per-table", "1"]

            def qelva():
                status, body = post(args.service + "/api/scan",
                                    {"conn_id": conn_id, "database": db})
                if status not in (200, 206):  # 206: scanned, no AI configured
                    sys.exit(f"network: the scan answered {status}: {body[:200]}")

            def command(argv):
                def run():
                    done = subprocess.run(argv, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
                    if done.returncode != 0:
                        sys.exit(f"network: {' '.join(argv)} failed:\n{done.stderr.decode()}")
                return run

            commands = {"qelva": qelva, "per_table": command(per_table), "dump": command(dump)}
            rounds = args.runs + 1 if rtt == 0 else 1
            figures = {c: {"wall": [], "turns": [], "connections": []} for c in commands}
            for i in range(rounds):
                for c, run in commands.items():
                    proxy.counts()
                    start = time.perf_counter()
                    run()
                    wall = time.perf_counter() - start
                    time.sleep(0.2)  # the client's last packets through the proxy
                    counts = proxy.counts()
                    if rtt == 0 and i == 0:
                        continue  # warm-up
                    figures[c]["wall"].append(wall)
                    figures[c]["turns"].append(counts["turns"])
                    figures[c]["connections"].append(counts["connections"])
                    print(f"network: {name} {rtt} ms {c}: {wall:.2f} s, "
                          f"{counts['turns']} round trips", file=sys.stderr)
            proxy.stop()
            results["servers"][name][str(rtt)] = figures
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
