#!/usr/bin/env python3
"""Prints the summary table of bench/run.sh from the raw figures in RESULTS.

Usage: report.py RESULTS TABLES COLUMNS
"""

import json
import os
import sys
import unicodedata

MB = 1024 * 1024


def load(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def medians(hyperfine):
    """Command name -> (median, min, max) seconds of a hyperfine export."""
    return {r["command"]: (r["median"], r["min"], r["max"]) for r in hyperfine["results"]}


def verdict(value, budget):
    return "ok" if value < budget else "MISSED"


def row(label, value, note=""):
    print(f"  {label:<44} {value:>14}  {note}")


def seconds(t):
    return f"{t:.3f} s"


def spread(m):
    return f"(min {m[1]:.3f}, max {m[2]:.3f})"


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def scan_section(results, tables, columns):
    printed = False
    for name, title, client, dump in (("mysql", "MariaDB", "mariadb", "mysqldump --no-data"),
                                      ("pg", "PostgreSQL", "psql", "pg_dump --schema-only")):
        runs = load(results, f"scan_{name}.json")
        memory = load(results, f"scan_memory_{name}.json")
        if runs is None or memory is None:
            continue
        if not printed:
            print(f"\nScan: {tables} tables x {columns} columns, 3 sample rows "
                  f"({len(runs['scanschema']['wall'])} interleaved rounds, medians; "
                  "CPU = the command's own + the server's)")
            printed = True
        wall = {k: median(v["wall"]) for k, v in runs.items()}
        cpu = {k: median([c + s for c, s in zip(v["cpu"], v["server_cpu"])])
               for k, v in runs.items()}

        def line(key, label):
            v = runs[key]["wall"]
            row(label, seconds(wall[key]),
                f"(min {min(v):.3f}, max {max(v):.3f}) cpu {cpu[key]:.3f} s "
                f"= {median(runs[key]['cpu']):.3f} + server {median(runs[key]['server_cpu']):.3f}")

        print(f" {title}")
        line("scanschema", "ScanSchema (qelva_bench_scan)")
        line("replay", f"replay through {client}, literal values")
        line("replay_prepared", f"replay through {client}, prepared")
        if "replay_driver" in runs:
            line("replay_driver", "replay through Qelva's driver, literal")
        line("dump", dump)
        ratio = wall["scanschema"] / wall["replay"]
        row("ratio ScanSchema / replay", f"{ratio:.2f}x",
            f"budget <= 1.10x: {verdict(ratio, 1.1)}; by CPU "
            f"{cpu['scanschema'] / cpu['replay']:.2f}x")
        row("ratio ScanSchema / prepared replay",
            f"{wall['scanschema'] / wall['replay_prepared']:.2f}x",
            f"by CPU {cpu['scanschema'] / cpu['replay_prepared']:.2f}x")
        # What a user would otherwise run: MariaDB's catalogue is slow to dump, so the scan
        # must stay far below mysqldump; pg_dump is quick, and the scan must not be slower.
        dump_budget = 0.2 if name == "mysql" else 1.0
        dump_ratio = wall["scanschema"] / wall["dump"]
        row("ratio ScanSchema / dump tool", f"{dump_ratio:.2f}x",
            f"budget <= {dump_budget:.1f}x: {verdict(dump_ratio, dump_budget + 1e-9)}; by CPU "
            f"{cpu['scanschema'] / cpu['dump']:.2f}x")
        json_bytes = memory["schema_json_bytes"]
        peak = memory["peak_rss_kib"] * 1024
        start = memory["rss_start_kib"] * 1024
        row("schema JSON", f"{json_bytes / MB:.2f} MB")
        row("peak RSS (in-process scan took "
            f"{memory['scan_seconds']:.2f} s)", f"{peak / MB:.1f} MB",
            f"{peak / json_bytes:.1f}x the JSON, budget < 10x: "
            f"{verdict(peak / json_bytes, 10)}")
        row("  of which growth over the process at start", f"{(peak - start) / MB:.1f} MB",
            f"{(peak - start) / json_bytes:.1f}x the JSON")


def catalogue_section(results, tables):
    printed = False
    for name, title in (("mysql", "MariaDB"), ("pg", "PostgreSQL")):
        log = load(results, f"catalogue_{name}.json")
        if log is None:
            continue
        if not printed:
            print(f"\nCatalogue queries of one scan of {tables} tables, as the server timed "
                  "them (slow log / log_min_duration_statement = 0)")
            printed = True
        statements = log["statements"]
        print(f" {title}: {len(statements)} catalogue statements of {log['logged']} logged, "
              f"scan {log['scan_seconds']:.2f} s")
        for s in statements[:3]:
            text = " ".join(s["text"].split())
            row(f"  {text[:60]}", f"{s['seconds']:.3f} s")
        slowest = statements[0]["seconds"] if statements else 0.0
        row("slowest catalogue query", f"{slowest:.3f} s",
            f"budget < 0.5 s: {verdict(slowest, 0.5)}")


def sqlite_section(results):
    runs = load(results, "scan_sqlite.json")
    if runs is None:
        return
    print(" SQLite (no server: CPU = the command's own)")
    wall = {k: median(v["wall"]) for k, v in runs.items()}
    for key, label in (("scanschema", "ScanSchema (qelva_bench_scan)"),
                       ("replay", "replay through the sqlite3 shell, literal values"),
                       ("replay_driver", "replay through Qelva's driver, literal"),
                       ("dump", "sqlite3 .schema")):
        v = runs[key]["wall"]
        row(label, seconds(wall[key]),
            f"(min {min(v):.3f}, max {max(v):.3f}) cpu {median(runs[key]['cpu']):.3f} s")
    ratio = wall["scanschema"] / wall["replay"]
    row("ratio ScanSchema / replay", f"{ratio:.2f}x", f"budget <= 1.20x: {verdict(ratio, 1.2)}")


def infer_section(results):
    infer = load(results, "infer.json")
    service = load(results, "service_scan.json")
    if infer is None:
        return
    print(f"\nInference: {int(infer['tables'])} tables, each answer after a fixed delay "
          f"({int(infer['runs'])} runs)")
    row("InferComments, median", seconds(infer["median_seconds"]),
        f"(min {infer['min_seconds']:.3f}, max {infer['max_seconds']:.3f})")
    row("lower bound ceil(tables / 5) x delay", seconds(infer["bound_seconds"]))
    row("ratio", f"{infer['ratio']:.3f}x", f"budget <= 1.10x: {verdict(infer['ratio'], 1.1)}")
    if service:
        print(" Service: POST /api/scan of every table with inference")
        row("answer", f"HTTP {service['status']}",
            f"{service['seconds']:.1f} s, {service['table_errors']} tables with _error")
        row("service RSS when idle", f"{service['idle_kib'] / 1024:.1f} MB")
        row("service peak RSS (VmHWM)", f"{service['peak_rss_kib'] / 1024:.1f} MB",
            f"answer {service['answer_bytes'] / MB:.2f} MB, "
            f"scan file {service['scans_json_bytes'] / MB:.2f} MB")


def export_section(results):
    floor = load(results, "export_floor.json")
    if floor is None:
        return
    print(f"\nExport: stored scan, {int(floor['comments'])} comments "
          f"(scan file {floor['scans_json_bytes'] / MB:.2f} MB, "
          f"comments.json {floor['comments_json_bytes'] / MB:.2f} MB)")
    row("floor: GetScan + GetComments, median", seconds(floor["floor_seconds"]),
        f"peak RSS {floor['floor_peak_rss_kib'] / 1024:.1f} MB "
        f"(process at start {floor['rss_start_kib'] / 1024:.1f} MB)")
    for kind in ("html", "markdown"):
        times = load(results, f"export_{kind}.json")
        service = load(results, f"export_{kind}_service.json")
        if times is None or service is None:
            continue
        m = medians(times)[kind]
        ratio = m[0] / floor["floor_seconds"]
        doc = service["document_bytes"]
        peak = service["peak_rss_kib"] * 1024
        idle = service["idle_kib"] * 1024
        print(f" GET /api/export/{kind}/1")
        row("over HTTP (curl), median", seconds(m[0]), spread(m))
        row("ratio to the floor", f"{ratio:.2f}x", f"budget < 5x: {verdict(ratio, 5)}")
        row("service CPU time per export", seconds(service["cpu_seconds_per_export"]),
            f"{service['cpu_seconds_per_export'] / floor['floor_seconds']:.2f}x the floor")
        row("document written", f"{doc / MB:.2f} MB")
        row("service peak RSS (VmHWM)", f"{peak / MB:.1f} MB",
            f"{peak / doc:.1f}x the document, budget < 10x: {verdict(peak / doc, 10)}")
        row("  of which growth over the idle service", f"{(peak - idle) / MB:.1f} MB",
            f"{(peak - idle) / doc:.1f}x the document")
    steps = {
        "html": ["start", "get_scan", "decode_schema", "get_comments", "render"],
        "markdown": ["start", "open_scan", "comment_index", "render"],
    }
    for kind, names in steps.items():
        s = load(results, f"export_steps_{kind}.json")
        if s is None:
            continue
        print(f" {kind}: memory by step of the export path (fresh process, MB)")
        print("  " + " " * 30 + "".join(f"{n:>14}" for n in names))
        print(f"  {'high-water mark after the step':<30}" +
              "".join(f"{s[n + '_hwm_kib'] / 1024:>14.1f}" for n in names))
        print(f"  {'heap in use after the step':<30}" +
              "".join(f"{s[n + '_live_kib'] / 1024:>14.1f}" for n in names))
    print(" In-process steps of an export (medians, for where the time goes)")
    row("read + decode the scan file (GetScan)", seconds(floor["read_scans_seconds"]))
    row("read + decode comments.json (GetComments)", seconds(floor["read_comments_seconds"]))
    row("decode the stored schema JSON", seconds(floor["decode_schema_seconds"]))
    row("RenderHTML", seconds(floor["render_html_seconds"]))
    row("RenderMarkdown", seconds(floor["render_markdown_seconds"]))


def history_section(results):
    steps = load(results, "history_steps.json")
    if steps is None:
        return
    full = load(results, "history_full.json")
    save = load(results, "history_save.json")
    small, large = sorted(steps, key=int)
    big = load(results, f"history_seed_{large}.json")
    rounds, repeat = steps[small]["rounds"], steps[small]["repeat"]
    print(f"\nHistory: {small} against {large} stored scans of {int(big['tables'])} tables "
          f"({big['scan_files_bytes'] / int(big['scans']) / MB:.1f} MB a scan file, "
          f"{big['scan_files_bytes'] / MB:.0f} MB in all, written in {big['seed_seconds']:.0f} s), "
          "two services side by side; "
          f"{rounds} interleaved rounds of every step {repeat} times, medians over HTTP "
          "(min in brackets); cpu = mean CPU time of the service (+ MariaDB's for the scan)")
    print(f"  {'':<44} {small + ' stored':>14} {large + ' stored':>14} {'ratio':>7}  budget")

    def compare(label, a, b, unit, budget=None, note=""):
        ratio = b / a if a else float("inf")
        text = f"<= {budget:.1f}x: {'ok' if ratio <= budget else 'MISSED'}" if budget else note
        if budget and note:
            text += f"; {note}"
        print(f"  {label:<44} {unit(a):>14} {unit(b):>14} {ratio:>6.2f}x  {text}")

    def ms(t):
        return f"{t * 1000:.1f} ms"

    def mib(kib):
        return f"{kib / 1024:.1f} MB"

    def size(n):
        return f"{n / MB:.2f} MB" if n >= MB else f"{n / 1024:.1f} KB"

    def mean(values):
        return sum(values) / len(values)

    def step_line(step, label, budget=None):
        a, b = steps[small]["steps"][step], steps[large]["steps"][step]
        cpu = [mean(x["cpu"]) + mean(x["server_cpu"]) for x in (a, b)]
        compare(label, median(a["wall"]), median(b["wall"]), seconds, budget,
                f"by cpu {cpu[1] / cpu[0]:.2f}x" if cpu[0] else "")
        print(f"  {'  (min)':<44} {'(' + seconds(min(a['wall'])) + ')':>14} "
              f"{'(' + seconds(min(b['wall'])) + ')':>14} "
              f"{min(b['wall']) / min(a['wall']):>6.2f}x")
        print(f"  {'  cpu':<44} {seconds(cpu[0]):>14} {seconds(cpu[1]):>14} {'':>7}  "
              f"answer {size(median(a['bytes']))} / {size(median(b['bytes']))}")

    step_line("store", "store one more (POST /api/scan, no AI)", 1.2)
    a, b = steps[small]["steps"]["light"], steps[large]["steps"]["light"]
    light = median(b["wall"])
    print(f"  {'light listing (GET /api/scans?light=1)':<44} {ms(median(a['wall'])):>14} "
          f"{ms(light):>14} {'':>7}  <= 50 ms: {'ok' if light <= 0.05 else 'MISSED'}; "
          f"max {ms(max(b['wall']))}, answer {size(median(b['bytes']))}")
    step_line("open", "open one schema (GET /api/schema)", 1.2)
    step_line("export", "export one (GET /api/export/html)", 1.2)
    step_line("diff", "compare two (GET /api/diff)", 1.2)
    compare("delete the new one (POST /api/scans/delete)",
            median(steps[small]["steps"]["delete"]["wall"]),
            median(steps[large]["steps"]["delete"]["wall"]), ms, note="no budget")
    if save:
        compare("in-process Store::SaveScan (the store's part)", save["small_save_seconds"],
                save["large_save_seconds"], ms, note="no budget")
        compare("in-process Store::DeleteScan", save["small_delete_seconds"],
                save["large_delete_seconds"], ms, note="no budget")
    compare("service peak RSS (VmHWM), all of the above", steps[small]["peak_kib"],
            steps[large]["peak_kib"], mib, 1.2)
    compare("  service at start", steps[small]["idle_kib"], steps[large]["idle_kib"], mib,
            note="no budget")
    raised = {step: (f["raised_kib"], steps[large]["steps"][step]["raised_kib"])
              for step, f in steps[small]["steps"].items()}
    print("    raised by: " + ", ".join(f"{step} {mib(a)} / {mib(b)}"
                                       for step, (a, b) in raised.items() if a or b))
    if full:
        a, b = full[small]["steps"]["full"], full[large]["steps"]["full"]
        print(f" Full listing (GET /api/scans, every schema text; {len(a['wall'])} rounds against "
              "fresh services): no budget, its answer is the whole history by design")
        compare("full listing", median(a["wall"]), median(b["wall"]), seconds,
                note=f"answer {median(a['bytes']) / MB:.1f} / {median(b['bytes']) / MB:.0f} MB")
        compare("  service peak RSS (VmHWM)", full[small]["peak_kib"], full[large]["peak_kib"],
                mib, note="no budget")
    listing = load(results, "history_listing.json")
    if listing:
        print(f" The full listing of {int(listing['scans'])} scans step by step, in one process "
              f"(schema texts {listing['schema_bytes'] / MB:.0f} MB, answer "
              f"{listing['answer_bytes'] / MB:.0f} MB)")
        print(f"  {'':<44} {'time':>14} {'high-water':>14} {'heap in use':>14}")
        print(f"  {'streamed one scan at a time (ScanListing)':<44} "
              f"{seconds(listing['stream_seconds']):>14} {mib(listing['stream_hwm_kib']):>14} "
              f"{mib(listing['stream_peak_live_kib']):>14}  (most at once; largest piece "
              f"{listing['stream_largest_piece_bytes'] / MB:.1f} MB)")
        print("  built whole, as it was answered before:")
        for step, label in (("list_scans", "read every scan (Store::ListScans)"),
                            ("encode", "encode the answer (json::Encode)"),
                            ("body", "copy into the body (WriteEncodedJSON)")):
            print(f"  {label:<44} {seconds(listing[step + '_seconds']):>14} "
                  f"{mib(listing[step + '_hwm_kib']):>14} {mib(listing[step + '_live_kib']):>14}")


def long_scan_section(results):
    long = load(results, "long_scan.json")
    if long is None:
        return
    print(f"\nLong scan: POST /api/scan of {long['tables']} tables with a fast test model, "
          "the service watched from outside")
    row("answer", f"HTTP {long['status']}",
        f"{long['table_errors']} tables with _error, {long['retries']} retries")
    row("total", seconds(long["seconds"]))
    row("reading the structure", seconds(long["structure_seconds"]))
    row("asking the AI", seconds(long["inference_seconds"]))
    bound = long["bound_seconds"]
    ratio = long["seconds"] / bound if bound else 0
    row("bound: structure + ceil(tables / 5) x delay", seconds(bound))
    row("ratio", f"{ratio:.3f}x", f"budget <= 1.30x: {verdict(ratio, 1.3 + 1e-9)}")
    row("storing after the last answer", seconds(long["storing_seconds"]),
        f"budget <= 2 s: {verdict(long['storing_seconds'], 2 + 1e-9)}")
    row("service threads, most at once", str(long["max_threads"]),
        f"idle {long['idle_threads']}; budget <= 16: {verdict(long['max_threads'], 17)}")
    schema = long["schema_json_bytes"]
    peak = long["peak_rss_kib"] * 1024
    row("service peak RSS (VmHWM)", f"{peak / MB:.1f} MB",
        f"{peak / schema:.1f}x the scan file ({schema / MB:.1f} MB), budget <= 10x: "
        f"{verdict(peak / schema, 10 + 1e-9)}" if schema else "")


def network_section(results, tables, columns):
    net = load(results, "network.json")
    if net is None:
        return
    rtts = net["rtt_ms"]
    print(f"\nNetwork: {tables} tables x {columns} columns through the latency proxy "
          f"(added round trip {', '.join(f'{r} ms' for r in rtts)}; medians at 0 ms, one run "
          "otherwise). Round trips: as counted by the proxy, and as the time the delay added "
          "divided by the round trip")
    for name, title in (("mysql", "MariaDB"), ("pg", "PostgreSQL")):
        compare = load(results, f"scan_compare_{'mysql' if name == 'mysql' else 'postgresql'}.json")
        if compare is not None:
            print(f" {title}: bulk reading and per-table reference identical: "
                  f"{compare['identical']} ({int(compare['tables'])} tables)")
    header = f"  {'':<12} {'command':<26}" + "".join(f" {f'{r} ms':>10}" for r in rtts)
    header += f" {'counted':>10} {'by time':>10} {'/ dump':>8}"
    print(header)
    labels = {"qelva": "Qelva scan (service)", "per_table": "per-table reference",
              "dump": "dump tool"}
    for name, title in (("mysql", "MariaDB"), ("pg", "PostgreSQL")):
        figures = net["servers"].get(name)
        if not figures:
            continue
        for command, label in labels.items():
            walls = [median(figures[str(r)][command]["wall"]) for r in rtts]
            turns = median(figures[str(rtts[-1])][command]["turns"])
            by_time = ((walls[-1] - walls[0]) / (rtts[-1] / 1000)) if rtts[-1] else 0
            dump = [median(figures[str(r)]["dump"]["wall"]) for r in rtts]
            ratio = "/".join(f"{w / d:.2f}x" for w, d in zip(walls, dump))
            print(f"  {title:<12} {label:<26}" + "".join(f" {w:>8.2f} s" for w in walls) +
                  f" {turns:>10.0f} {by_time:>10.0f} {ratio:>8}")
            title = ""


def pad(text, width):
    """Text padded to `width` columns of a terminal, Chinese characters counting two."""
    used = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(0, width - used)


# The page benchmark's budgets, which hold at 10,000 tables.
PAGE_BUDGET_TABLES = 10000


def page_section(results):
    runs = []
    for name in os.listdir(results):
        if name.startswith("page_") and name.endswith(".json"):
            runs.append(load(results, name))
    if not runs:
        return
    runs.sort(key=lambda r: r["tables"])
    judged = next((r for r in runs if r["tables"] >= PAGE_BUDGET_TABLES), None)
    sizes = "".join(f" {r['tables']:>12,}" for r in runs)
    counts = " and ".join(f"{r['tables']:,}" for r in runs)
    print(f"\nPage: stored scans of {counts} tables x "
          f"{runs[0]['columns']} columns in headless Chromium (budgets at "
          f"{PAGE_BUDGET_TABLES:,} tables)")
    print(f"  {'':<44}{sizes}  budget")

    def figure(value, unit):
        if isinstance(value, str):
            if value == "timeout":
                return f"> {runs[0].get('timeout_s', 120):g} s"
            return "error" if value.startswith("error") else value
        if value is None:
            return "-"
        return f"{value:,.0f} {unit}".rstrip()

    def line(label, get, unit, budget):
        cells, judged_value = [], None
        for r in runs:
            try:
                value = get(r)
            except (KeyError, TypeError):
                value = None
            cells.append(figure(value, unit))
            if r is judged:
                judged_value = value
        note = f"<= {budget:,} {unit}".rstrip()
        if isinstance(judged_value, (int, float)):
            note += f": {'ok' if judged_value <= budget else 'MISSED'}"
        elif judged_value == "timeout":
            note += ": MISSED"
        elif judged is not None:
            note += ": not measured"
        print(f"  {pad(label, 44)}" + "".join(f" {c:>12}" for c in cells) + f"  {note}")

    def keys(part, pick):
        def get(r):
            search = r[part]["search"]
            if isinstance(search, str):
                return search
            return pick(search["keys"])
        return get

    def not_found(part):
        missed = [f"{r['tables']:,}" for r in runs
                  if isinstance(r[part].get("search"), dict) and not r[part]["search"]["found"]]
        if missed:
            print(f"  {'':<44} (the searched table was not shown at {', '.join(missed)} tables)")

    for part, title in (("docs", "浏览文档"), ("comments", "注释管理")):
        line(f"{title}: first useful paint", lambda r, p=part: r[p]["paint_ms"], "ms", 300)
        print(f"  {title + ': whole schema read':<44}" +
              "".join(f" {figure(r[part].get('whole_ms'), 'ms'):>12}" for r in runs) +
              "  no budget; the search is typed after it")
        line(f"{title}: elements in the document", lambda r, p=part: r[p]["elements"], "", 5000)
        line(f"{title}: search keystroke, median", keys(part, median), "ms", 50)
        line(f"{title}: search keystroke, slowest", keys(part, max), "ms", 50)
        not_found(part)
        if part == "docs":
            line("Markdown 预览: first screen", lambda r: r["docs"]["preview_ms"], "ms", 500)
            print(f"  {'Markdown 预览: whole document shown':<44}" +
                  "".join(f" {figure(r['docs'].get('preview_whole_ms'), 'ms'):>12}" for r in runs) +
                  "  no budget")
            line("Markdown 预览: elements in the document",
                 lambda r: r["docs"]["preview_elements"], "", 5000)
    line("exported page: first useful paint", lambda r: r["exported"]["paint_ms"], "ms", 1000)
    line("exported page: ready (load event)", lambda r: r["exported"]["load_ms"], "ms", 1000)
    print(f"  {'exported page: first contentful paint':<44}" +
          "".join(f" {figure(r['exported'].get('fcp_ms'), 'ms'):>12}" for r in runs) +
          "  the browser's own figure, any text at all")
    line("exported page: elements in the document", lambda r: r["exported"]["elements"], "", 5000)
    line("exported page: search keystroke, median", keys("exported", median), "ms", 50)
    line("exported page: search keystroke, slowest", keys("exported", max), "ms", 50)
    not_found("exported")
    print(f"  {'exported page: file size':<44}" +
          "".join(f" {r['exported'].get('bytes', 0) / MB:>9.1f} MB" for r in runs) + "  no budget")
    for r in runs:
        for part in ("docs", "comments", "exported"):
            for name, value in r[part].items():
                if isinstance(value, str) and value.startswith("error"):
                    print(f"  {name} at {r['tables']:,} tables ({part}): {value}")
            if r[part].get("errors"):
                print(f"  script errors at {r['tables']:,} tables ({part}): {r[part]['errors'][:3]}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    results, tables, columns = sys.argv[1], sys.argv[2], sys.argv[3]
    with open("/proc/loadavg", encoding="ascii") as f:
        load_avg = " ".join(f.read().split()[:3])
    print(f"Qelva benchmarks on {os.cpu_count()} cores (load average now {load_avg}; "
          "figures from a busy machine are slower and noisier)")
    scan_section(results, tables, columns)
    catalogue_section(results, tables)
    sqlite_section(results)
    network_section(results, tables, columns)
    infer_section(results)
    export_section(results)
    history_section(results)
    long_scan_section(results)
    page_section(results)


if __name__ == "__main__":
    main()
