#!/usr/bin/env python3
"""Prints the figures of one bench run next to their baselines, the ratio and the target.

    report.py STARTUP.json DNS.json DAEMON.json RULES.json

STARTUP.json is varnix_startup_bench's output; the others are Google Benchmark JSON files.
"""

import json
import sys


def benchmarks(path):
    """Google Benchmark results by name, times in milliseconds."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    with open(path) as file:
        results = {}
        for entry in json.load(file)["benchmarks"]:
            if entry.get("run_type") == "aggregate":
                continue
            entry["ms"] = entry["real_time"] * scale[entry["time_unit"]]
            results[entry["name"]] = entry
        return results


def find(results, prefix):
    for name, entry in results.items():
        if name.startswith(prefix):
            return entry
    raise KeyError(f"no benchmark {prefix!r}")


ROWS = []


def row(figure, value, baseline, unit, target, met):
    ratio = f"{value / baseline:.2f}×" if baseline else "–"
    ROWS.append((figure, f"{value:.2f} {unit}", f"{baseline:.2f} {unit}", ratio, target,
                 "yes" if met else "NO"))


def startup_rows(path):
    with open(path) as file:
        run = json.load(file)
    app, bare = run["varnix"], run["bare"]
    for key, figure in (("mapped_ms", "exec → window mapped"), ("first_paint_ms", "exec → first paint"),
                        ("settled_ms", "exec → page painted (settled)")):
        row(figure, app[key], bare[key], "ms", "≤ 1.3×", app[key] <= 1.3 * bare[key])
    pss, bare_pss = app["pss_mb"], bare["pss_mb"]
    row("PSS app process", pss["app"], bare_pss["app"], "MB", "≤ baseline + 15 MB",
        pss["app"] <= bare_pss["app"] + 15)
    row("PSS web process (sign-in)", pss["web"], bare_pss["web"], "MB", "≤ baseline + 40 MB",
        pss["web"] <= bare_pss["web"] + 40)
    row("PSS monitor process", pss.get("monitor", 0), 0, "MB", "(none in baseline)", True)
    total, bare_total = sum(pss.values()), sum(bare_pss.values())
    row("PSS process tree", total, bare_total, "MB", "(information)", True)
    row("anonymous memory app process", app["anon_mb"]["app"], bare["anon_mb"]["app"], "MB",
        "(information)", True)
    row("threads of the app process", app["threads"], bare["threads"], "", "(information)", True)
    idle = f"{run['idle_seconds']} s"
    row(f"idle CPU app + web, sign-in, {idle}", app["idle_cpu_percent"], bare["idle_cpu_percent"],
        "%", "≤ 0.2 %", app["idle_cpu_percent"] <= 0.2)
    for role in ("app", "web"):
        row(f"  of which the {role} process", app["idle_cpu_percent_of"][role],
            bare["idle_cpu_percent_of"][role], "%", "(information)", True)
    fetching_row(run, "bare_fetching_signin", "sign-in", app)
    dashboard = run.get("dashboard")
    if dashboard is None:
        return
    row("PSS web process (dashboard open, connected)", dashboard["pss_mb"]["web"], bare_pss["web"],
        "MB", "≤ baseline + 40 MB", dashboard["pss_mb"]["web"] <= bare_pss["web"] + 40)
    row("PSS app process (dashboard open, connected)", dashboard["pss_mb"]["app"], bare_pss["app"],
        "MB", "(information)", True)
    row(f"idle CPU app + web, dashboard connected, {idle}", dashboard["idle_cpu_percent"],
        bare["idle_cpu_percent"], "%", "≤ 1 %", dashboard["idle_cpu_percent"] <= 1)
    for role in ("app", "web"):
        row(f"  of which the {role} process", dashboard["idle_cpu_percent_of"][role],
            bare["idle_cpu_percent_of"][role], "%", "(information)", True)
    fetching_row(run, "bare_fetching_dashboard", "dashboard", dashboard)


def fetching_row(run, name, screen, measured):
    """Idle CPU next to a bare window making the same requests: the floor those requests allow."""
    fetching = run.get(name)
    if fetching is None:
        return
    rate = fetching["requests_per_second"]
    row(f"idle CPU, {screen}, against a bare window making its {rate:g} requests/s",
        measured["idle_cpu_percent"], fetching["idle_cpu_percent"], "%", "(information)", True)


def dns_rows(path):
    results = benchmarks(path)
    for fastest in (0, 20):
        bare = find(results, f"BareExchange/{fastest}/")
        for count in (1, 3, 7):
            lookup = find(results, f"SrvLookup/{count}/{fastest}/")
            row(f"SRV lookup, {count} upstream(s), fastest {fastest} ms", lookup["ms"], bare["ms"], "ms",
                "≤ fastest + 2 ms", lookup["ms"] <= bare["ms"] + 2)
    bare = find(results, "BareExchange/0/")
    host = find(results, "HostLookup/")
    row("host lookup (A + AAAA), warm, one upstream", host["ms"], bare["ms"], "ms", "≤ fastest + 2 ms",
        host["ms"] <= bare["ms"] + 2)
    for name, entry in (("SRV lookup", find(results, "SrvLookup/1/0/")), ("host lookup", host),
                        ("upstream exchange", find(results, "FastestUpstreamAlone/0/"))):
        row(f"CPU per {name}, warm client", entry["cpu_ms"], bare["cpu_ms"], "ms", "≤ 1 ms",
            entry["cpu_ms"] <= 1)


def daemon_rows(path):
    results = benchmarks(path)
    raw = find(results, "RawSocketRoundTrip")
    poll = find(results, "StatusPoll/real_time/threads:8")
    raw_rate = 1000 / raw["ms"]
    row("daemon status route, 8 clients", poll["items_per_second"], raw_rate, "req/s",
        "≥ 30000 req/s", poll["items_per_second"] >= 30000)
    info = find(results, "ClashInfoThroughTheRouter")
    row('GET "/api/clash/info" through the router', info["ms"] * 1000, 2 * raw["ms"] * 1000, "µs",
        "≤ 2.5× two bare round trips", info["ms"] <= 2.5 * 2 * raw["ms"])


def rules_rows(path):
    results = benchmarks(path)
    match, hash_set = find(results, "MatchRules"), find(results, "HashSetLookup")
    lookup = find(results, "SetLookup")
    row("core RULE-SET lookup, 30,000-name set", lookup["ms"] * 1e6, hash_set["ms"] * 1e6, "ns",
        "≤ 2× a hash-set lookup", lookup["ms"] <= 2 * hash_set["ms"])
    row("core rule match: RULE-SET, GEOIP, MATCH", match["ms"] * 1e6, hash_set["ms"] * 1e6, "ns",
        "(information)", True)
    load = find(results, "LoadTheProfile")
    row("core profile load, 30,000-name set", load["ms"], 0, "ms", "≤ 150 ms", load["ms"] <= 150)
    memory = find(results, "SetMemory")
    row("core rule set memory, 30,000 names", memory["set_bytes"] / 2**20,
        memory["hash_set_bytes"] / 2**20, "MB", "(information)", True)


def main():
    startup_rows(sys.argv[1])
    dns_rows(sys.argv[2])
    daemon_rows(sys.argv[3])
    rules_rows(sys.argv[4])
    header = ("figure", "varnix", "baseline", "ratio", "target", "met")
    widths = [max(len(str(r[i])) for r in ROWS + [header]) for i in range(len(header))]
    for line in [header, tuple("-" * w for w in widths)] + ROWS:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)))


if __name__ == "__main__":
    main()
