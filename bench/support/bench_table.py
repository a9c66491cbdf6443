"""Turns the "BENCH key=value ..." lines gathered by bench/run_all.sh into one
table on standard output and a JSON file with the same figures.

Usage: bench_table.py LINES JSON COMMIT [FAILED BENCHMARK...]
"""
import datetime
import json
import os
import re
import shlex
import sys

GOAL = re.compile(r"^(ratio|ours)(<=|>=)([0-9.]+)$")


def parse(line):
    fields = {}
    for item in shlex.split(line)[1:]:
        key, _, value = item.partition("=")
        fields[key] = value
    row = {
        "name": fields.get("name", "?"),
        "benchmark": fields.get("bench", "?"),
        "work": fields.get("work", fields.get("name", "?")),
        "unit": fields.get("unit", ""),
        "ours": float(fields["ours"]),
        "peer": float(fields["peer"]) if "peer" in fields else None,
        "peer_is": fields.get("peer_is"),
        "goal": fields.get("goal", "-"),
        "load": float(fields["load"]) if "load" in fields else None,
    }
    row["ratio"] = row["ours"] / row["peer"] if row["peer"] else None
    row["met"] = None
    goal = GOAL.match(row["goal"])
    if goal:
        what, op, bound = goal.group(1), goal.group(2), float(goal.group(3))
        value = row["ratio"] if what == "ratio" else row["ours"]
        if value is not None:
            row["met"] = value <= bound if op == "<=" else value >= bound
    return row


def number(value, unit=""):
    if value is None:
        return "-"
    text = f"{value:.3g}" if abs(value) < 100 else f"{value:.0f}"
    return f"{text} {unit}".strip()


def main():
    lines_path, json_path, commit = sys.argv[1:4]
    failed = sys.argv[4:]
    with open(lines_path, encoding="utf-8") as f:
        rows = [parse(line) for line in f if line.startswith("BENCH ")]

    header = ("work", "ours", "peer or limit", "measured against", "ratio", "goal", "met", "load")
    table = [header]
    for r in rows:
        met = {True: "yes", False: "NO", None: "-"}[r["met"]]
        table.append((r["work"], number(r["ours"], r["unit"]), number(r["peer"], r["unit"]), r["peer_is"] or "-",
                      number(r["ratio"]), r["goal"], met, number(r["load"])))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(widths[j]) for j, cell in enumerate(row)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    if failed:
        print(f"failed: {' '.join(failed)} (their logs are beside {json_path})")

    with open("/proc/loadavg", encoding="utf-8") as f:
        load = [float(x) for x in f.read().split()[:3]]
    result = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "commit": commit,
        "processors": os.cpu_count(),
        "load_at_end": load,
        "failed": failed,
        "results": rows,
    }
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    print(f"written: {json_path}")


if __name__ == "__main__":
    main()
