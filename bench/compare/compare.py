#!/usr/bin/env python3
"""Runs the comparison: every workload through NorvLogger and each peer, one
process per run in a fresh temporary directory; prints the table with the
ratios (NorvLogger over peer), writes results/results.csv, the latency
curves (results/latency_curves.csv) and the chart (results/latency.png).

Usage: compare.py --bin BUILD_DIR [--repeat N] [--quick] [--only WORKLOAD,...]
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

# (label, program, api); the first two are ours.
LOGGERS = [
    ("norv class", "norv_compare", "class"),
    ("norv flat", "norv_compare", "flat"),
    ("spdlog async", "spdlog_compare", "async"),
    ("log4cxx async", "log4cxx_compare", "async"),
    ("glog sync", "glog_compare", "sync"),
]
OURS = ["norv class", "norv flat"]
PEERS = ["spdlog async", "log4cxx async", "glog sync"]
THREADS = [1, 4, 16]

# Workload: (metric, heading, unit, lower is better)
METRICS = {
    "latency": [("p50_ns", "p50", "ns", True), ("p99_ns", "p99", "ns", True),
                ("p99.9_ns", "p99.9", "ns", True)],
    "throughput": [("msgs_per_s", "msg/s", "msg/s", False)],
    "memory": [("peak_rss_mib", "peak RSS", "MiB", True)],
    "forward": [("msgs_per_s", "msg/s", "msg/s", False)],
}
TITLES = {
    "latency": "Caller cost: ns per call (lower is better)",
    "throughput": "Throughput to a file, first write until all on disk, "
                  "msg/s (higher is better)",
    "memory": "Peak resident memory, 1,000,000 messages written at once "
              "then flushed, MiB (lower is better)",
    "forward": "Forwarding over loopback, first write until the server has "
               "every line, msg/s (higher is better)",
}


def counts(workload, threads, quick):
    """Messages per run: latency per thread (with its warm-up), else total."""
    scale = 10 if quick else 1
    if workload == "latency":
        per_thread = 200000 if threads < 16 else 100000
        return per_thread // scale, 20000 // scale
    if workload == "throughput":
        return 2000000 // scale, 0
    if workload == "memory":
        return 1000000 // scale, 0
    return 200000 // scale, 0


def run_one(bindir, program, api, workload, threads, quick, curve_path):
    count, warmup = counts(workload, threads, quick)
    tmp = tempfile.mkdtemp(prefix="norvcompare-")
    cmd = [os.path.join(bindir, program), "--workload", workload, "--api", api,
           "--threads", str(threads), "--count", str(count),
           "--warmup", str(warmup)]
    if curve_path:
        cmd += ["--curve", curve_path]
    if workload == "forward":
        if program == "norv_compare":
            server = os.path.join(bindir, "norvlogger", "tools",
                                  "norvlog-server", "norvlog-server")
            cmd += ["--server", "%s --port 0 --dir %s --print"
                    % (server, os.path.join(tmp, "server"))]
        else:
            cmd += ["--server", os.path.join(bindir, "line_listener")]
    try:
        out = subprocess.run(cmd, cwd=tmp, capture_output=True, text=True,
                             timeout=900)
    except subprocess.TimeoutExpired:
        shutil.rmtree(tmp, ignore_errors=True)
        return {"notes": ["timed out"]}
    shutil.rmtree(tmp, ignore_errors=True)
    values = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "RESULT":
            values[parts[1]] = float(parts[2])
        elif parts and parts[0] in ("ERROR", "WARN"):
            values.setdefault("notes", []).append(line)
    if out.returncode != 0:
        values.setdefault("notes", []).append(
            "exit %d: %s" % (out.returncode, out.stderr.strip()[-300:]))
    if "peak_rss_kb" in values:
        values["peak_rss_mib"] = values["peak_rss_kb"] / 1024.0
    if workload == "forward" and "total_s" in values:
        # Until the server has every line, not only until the client sent.
        sent = values["expected"] - 1
        values["msgs_per_s"] = sent / (values["total_s"] + values["drain_s"])
    return values


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "msg/s":
        return "%.0fk" % (value / 1000.0) if value < 1e6 else \
            "%.2fM" % (value / 1e6)
    if unit == "MiB":
        return "%.0f" % value
    return "%.0f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--quick", action="store_true",
                        help="a tenth of the messages, for a smoke test")
    parser.add_argument("--only", default="latency,throughput,memory,forward")
    parser.add_argument("--loggers", default=",".join(l[0] for l in LOGGERS))
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    workloads = args.only.split(",")
    chosen = [l for l in LOGGERS if l[0] in args.loggers.split(",")]
    os.makedirs(RESULTS, exist_ok=True)

    results = {}  # (workload, threads, label) -> {metric: value}
    problems = []
    curves = []   # (label, threads, percentile, ns)
    for workload in workloads:
        for threads in THREADS:
            for label, program, api in chosen:
                if workload == "forward" and program not in (
                        "norv_compare", "spdlog_compare"):
                    continue
                runs = []
                for r in range(args.repeat):
                    curve = None
                    if workload == "latency" and r == 0:
                        curve = os.path.join(tempfile.gettempdir(),
                                             "norvcompare-curve.csv")
                    sys.stderr.write("%-10s %2d threads  %-14s run %d\n"
                                     % (workload, threads, label, r + 1))
                    v = run_one(args.bin, program, api, workload, threads,
                                args.quick, curve)
                    for note in v.get("notes", []):
                        problems.append("%s/%d/%s: %s"
                                        % (workload, threads, label, note))
                    if "lines" in v and v.get("lines") != v.get("expected"):
                        problems.append(
                            "%s/%d/%s: %d lines of %d expected"
                            % (workload, threads, label, v["lines"],
                               v["expected"]))
                    runs.append(v)
                    if curve and os.path.exists(curve):
                        with open(curve) as f:
                            for row in csv.DictReader(f):
                                curves.append((label, threads,
                                               float(row["percentile"]),
                                               float(row["ns"])))
                        os.remove(curve)
                merged = {}
                for metric, _, _, _ in METRICS[workload]:
                    vals = [v[metric] for v in runs if metric in v]
                    if vals:
                        merged[metric] = statistics.median(vals)
                results[(workload, threads, label)] = merged

    labels = [l[0] for l in chosen]
    peers = [p for p in PEERS if p in labels]
    ours = [o for o in OURS if o in labels]
    rows = []
    for workload in workloads:
        print()
        print(TITLES[workload])
        metrics = METRICS[workload]
        head = "%-16s" % ""
        for threads in THREADS:
            for _, heading, _, _ in metrics:
                head += "%13s" % ("%s %dT" % (heading, threads))
        print(head)
        shown = [l for l in labels if workload != "forward" or
                 l.startswith("norv") or l.startswith("spdlog")]
        for label in shown:
            line = "%-16s" % label
            for threads in THREADS:
                for metric, _, unit, _ in metrics:
                    value = results.get((workload, threads, label), {}).get(
                        metric)
                    line += "%13s" % fmt(value, unit)
                    if value is not None:
                        rows.append([workload, threads, metric, label,
                                     "%.6g" % value])
            print(line)
        for mine in ours:
            for peer in peers:
                if peer not in shown:
                    continue
                line = "%-16s" % ("%s/%s" % (mine.split()[1],
                                             peer.split()[0]))
                for threads in THREADS:
                    for metric, _, _, _ in metrics:
                        a = results.get((workload, threads, mine), {}).get(
                            metric)
                        b = results.get((workload, threads, peer), {}).get(
                            metric)
                        if a is None or not b:
                            line += "%13s" % "-"
                            continue
                        line += "%13.2f" % (a / b)
                        rows.append([workload, threads, metric,
                                     "ratio %s / %s" % (mine, peer),
                                     "%.4g" % (a / b)])
                print(line)
    print()
    print("Ratios are NorvLogger over the peer: below 1 is better for ns and")
    print("MiB, above 1 is better for msg/s.")
    if problems:
        print()
        print("Problems:")
        for p in problems:
            print("  " + p)
    else:
        print("Every run wrote (or delivered) every message.")

    with open(os.path.join(RESULTS, "results.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["workload", "threads", "metric", "logger", "value"])
        w.writerows(rows)
    if curves:
        with open(os.path.join(RESULTS, "latency_curves.csv"), "w",
                  newline="") as f:
            w = csv.writer(f)
            w.writerow(["logger", "threads", "percentile", "ns"])
            for c in curves:
                w.writerow([c[0], c[1], "%.6f" % c[2], "%.1f" % c[3]])
        chart(curves, labels)


def chart(curves, labels):
    try:
        import math
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing: no chart")
        return
    fig, axes = plt.subplots(1, len(THREADS), figsize=(15, 5), sharey=True)
    ticks = [50, 90, 99, 99.9, 99.99, 99.999]
    for ax, threads in zip(axes, THREADS):
        for label in labels:
            pts = [(p, ns) for (l, t, p, ns) in curves
                   if l == label and t == threads and p < 100]
            if not pts:
                continue
            xs = [-math.log10(1 - p / 100.0) for p, _ in pts]
            ax.plot(xs, [ns for _, ns in pts], label=label,
                    linewidth=2.2 if label.startswith("norv") else 1.4)
        ax.set_yscale("log")
        ax.set_xticks([-math.log10(1 - t / 100.0) for t in ticks])
        ax.set_xticklabels([str(t) for t in ticks])
        ax.set_xlim(0, 5.2)
        ax.set_title("%d producer thread%s" % (threads,
                                               "" if threads == 1 else "s"))
        ax.set_xlabel("percentile")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per call")
    axes[0].legend()
    fig.suptitle("Per-call latency of a ~100-byte message with two "
                 "formatted arguments")
    fig.tight_layout()
    fig.savefig(os.path.join(RESULTS, "latency.png"), dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    main()
