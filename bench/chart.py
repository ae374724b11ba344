#!/usr/bin/python3
"""Turns korbench's tab-separated results into bench/results.md and the
chart of KORBASE's ratios to each peer (bench/ratios.png).

  chart.py --timing timing.tsv --calls calls.tsv --machine machine.txt \
           --markdown results.md --chart ratios.png
"""
import argparse
import collections
import math

WORKLOADS = [
    ("load-seq", "load, ascending keys"),
    ("load-rand", "load, random order"),
    ("get", "point read, primary key"),
    ("get-secondary", "point read, secondary key"),
    ("get-absent", "lookup of an absent key"),
    ("scan", "full scan in key order (per record)"),
    ("range100", "range scan of 100 records (per range)"),
    ("replace", "replace a record"),
    ("delete", "delete every record, random order"),
    ("big-load", "load, 2-20 KB records, random order"),
    ("big-get", "point read, 2-20 KB records"),
    ("4proc", "4 processes, half reads, half inserts"),
    ("4proc-1rung", "the same, LockTreeDepth=1 and MinDelay=1"),
    ("4proc-2cpu", "4 processes pinned to 2 processors"),
    ("4proc-2cpu-1rung", "the same, LockTreeDepth=1 and MinDelay=1"),
]

# The store kind that runs the four-process workload with one rung of the
# lock ladder; its figures form a row of their own under KORBASE mode 3,
# compared with the peers' four-process figures.
ONE_RUNG = "korbase-m3-1"


def peer_workload(workload):
    return workload[:-len("-1rung")] if workload.endswith("-1rung") else workload
STORES = [("korbase", "KORBASE mode 1"), ("korbase-m3", "KORBASE mode 3"), ("sqlite", "SQLite"),
          ("lmdb", "LMDB"), ("bdb", "Berkeley DB")]
PEERS = [("sqlite", "SQLite"), ("lmdb", "LMDB"), ("bdb", "Berkeley DB")]

# The least that the file format needs per operation, with the engine's one
# group buffer, the group table held in memory and the first keys known
# (reads, writes, lock calls); splits and group removals come on top. A
# put with a secondary key visits the record's group and the secondary
# entry's group; a delete takes the secondary entry first, so the record's
# group is read twice. Mode 3 adds what the sharing protocol needs: the
# 12-byte counter read at the start of every operation, a reader's check of
# the counters after every group it reads without the map lock, a writer's
# publication of its change counter before its first group write and its
# header write at the end, and the ladder (two rungs: lock rung 1, lock byte
# 0, release rung 1, release byte 0; one rung: lock and release byte 0).
LEAST = {
    "korbase": {
        "load-seq": (2, 2, 0), "load-rand": (2, 2, 0), "get": (1, 0, 0),
        "get-secondary": (2, 0, 0), "get-absent": (1, 0, 0), "scan": ("1/g", 0, 0), "range100": ("1+100/g", 0, 0),
        "replace": (1, 1, 0), "delete": (3, 2, 0), "big-load": ("2-3", "2-3", 0),
        "big-get": ("1-2", 0, 0),
    },
    "korbase-m3": {
        "load-seq": (3, 4, 4), "load-rand": (3, 4, 4), "get": (3, 0, 0),
        "get-secondary": (5, 0, 0), "get-absent": (3, 0, 0), "scan": ("1+2/g", 0, 0), "range100": ("101+200/g", 0, 0),
        "replace": (2, 3, 4), "delete": (4, 4, 4), "big-load": ("3-4", "4-5", 4),
        "big-get": ("3-5", 0, 0), "4proc": (3, 2, 2), "4proc-1rung": (3, 2, 1),
        "4proc-2cpu": (3, 2, 2), "4proc-2cpu-1rung": (3, 2, 1),
    },
}


def read_tsv(path):
    rows = []
    if not path:
        return rows
    try:
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) < 10:
                    continue
                if parts[1] == ONE_RUNG:
                    parts[0], parts[1] = parts[0] + "-1rung", "korbase-m3"
                rows.append({
                    "workload": parts[0], "store": parts[1], "size": int(parts[2]),
                    "ops": int(parts[3]), "seconds": float(parts[4]), "rate": float(parts[5]),
                    "reads": float(parts[6]), "writes": float(parts[7]), "locks": float(parts[8]),
                    "other": float(parts[9]), "note": parts[10] if len(parts) > 10 else "",
                    "bytesRead": float(parts[11]) if len(parts) > 12 else 0.0,
                    "bytesWritten": float(parts[12]) if len(parts) > 12 else 0.0,
                    # The quickest and the slowest run, and how many ran
                    # (missing from the results of older harnesses).
                    "fastest": float(parts[13]) if len(parts) > 15 else 0.0,
                    "slowest": float(parts[14]) if len(parts) > 15 else 0.0,
                    "runs": int(parts[15]) if len(parts) > 15 else 0,
                })
    except FileNotFoundError:
        pass
    return rows


def fmt_rate(v):
    if v is None:
        return "-"
    if v >= 100000:
        return "%.0fk" % (v / 1000)
    if v >= 10000:
        return "%.1fk" % (v / 1000)
    return "%.0f" % v


def fmt_measured(r):
    """The median rate, and beside it the lowest and the highest rate of the
    runs: "185k (180-190k)"."""
    median = fmt_rate(r["rate"])
    if r["runs"] < 2 or r["fastest"] <= 0 or r["slowest"] <= 0:
        return median
    low, high = fmt_rate(r["ops"] / r["slowest"]), fmt_rate(r["ops"] / r["fastest"])
    if low.endswith("k") and high.endswith("k"):
        low = low[:-1]
    return "%s (%s\u2013%s)" % (median, low, high)


def runs_text(timing, repeats, large_repeats):
    """How many runs each median is taken from, by size, from the results
    themselves when they say so."""
    counts = {}
    for r in timing:
        if r["runs"] > 0:
            counts[r["size"]] = max(counts.get(r["size"], 0), r["runs"])
    if not counts:
        sizes = {r["size"] for r in timing}
        text = "the median of %s runs" % repeats
        if any(s >= 1000000 for s in sizes) and str(large_repeats) != str(repeats):
            text += " (%s at 10^6 records and more)" % large_repeats
        return text
    common = max(set(counts.values()), key=lambda c: sum(1 for v in counts.values() if v == c))
    text = "the median of %d runs" % common
    others = ["%d at %s records" % (c, f"{s:,}") for s, c in sorted(counts.items()) if c != common]
    if others:
        text += " (" + ", ".join(others) + ")"
    if max(counts.values()) > 1:
        text += ", with the lowest and the highest of the runs in brackets"
    return text


def fmt_ratio(v):
    if v is None:
        return "-"
    return "%.2f" % v if v < 10 else "%.1f" % v


def korbase_for(workload):
    # The four-process workload needs a shared mode; everything else is
    # compared in mode 1, the mode a single program uses.
    return "korbase-m3" if workload.startswith("4proc") else "korbase"


def ratios(table, size):
    out = {}
    for w, _ in WORKLOADS:
        k = table.get((w, korbase_for(w), size))
        for p, _ in PEERS:
            v = table.get((peer_workload(w), p, size))
            if k and v and k["rate"] > 0 and v["rate"] > 0 and not k["note"] and not v["note"]:
                out[(w, p)] = k["rate"] / v["rate"]
    return out


def markdown(timing, calls, machine, repeats, large_repeats):
    table = {(r["workload"], r["store"], r["size"]): r for r in timing}
    sizes = sorted({r["size"] for r in timing})
    lines = ["## Benchmark results", ""]
    runs = runs_text(timing, repeats, large_repeats)
    lines.append("Measured with `bench/run.sh`: operations per second, %s, higher is better; the ratios are those of the medians. "
                 "KORBASE runs in mode 1 (exclusive) and mode 3 (shared update); the ratio "
                 "columns compare KORBASE mode 1 with each peer (mode 3 for the four-process "
                 "workload): above 1 KORBASE is faster." % runs)
    lines.append("")
    lines.append("Machine:")
    lines.append("")
    for m in machine:
        lines.append("- " + m)
    lines.append("")
    for size in sizes:
        bigs = [r["ops"] for r in timing if r["size"] == size and r["workload"] == "big-load"]
        lines.append("### %s records" % f"{size:,}")
        lines.append("")
        if bigs:
            lines.append("(Long records: %s of them.)" % f"{max(bigs):,}")
            lines.append("")
        head = "| workload | " + " | ".join(s[1] for s in STORES) + " | " + \
               " | ".join("KORBASE / " + p[1] for p in PEERS) + " |"
        lines.append(head)
        lines.append("|" + "---|" * (1 + len(STORES) + len(PEERS)))
        rs = ratios(table, size)
        notes = []
        for w, label in WORKLOADS:
            cells = []
            present = False
            for s, _ in STORES:
                r = table.get((w, s, size))
                if r is None:
                    cells.append("-")
                elif r["note"]:
                    present = True
                    notes.append("%s, %s: %s" % (w, s, r["note"]))
                    cells.append("failed")
                else:
                    present = True
                    cells.append(fmt_measured(r))
            if not present:
                continue
            cells += [fmt_ratio(rs.get((w, p))) for p, _ in PEERS]
            lines.append("| %s | %s |" % (label, " | ".join(cells)))
        lines.append("")
        for n in notes:
            lines.append("- failed: " + n)
        if notes:
            lines.append("")
    if calls:
        lines.append("### KORBASE file-system calls per operation")
        lines.append("")
        lines.append("Counted in the statistics build (`korbench_calls`: the library compiled "
                     "with KORBASE_STATISTICS, whose platform layer counts each system call it "
                     "makes for the dataset's files: reads, writes, byte-range lock and unlock "
                     "calls, and the rest), beside the least that the file format needs with "
                     "one group buffer and the group table and first keys held in memory (g = "
                     "records per group; splits and group removals come on top). The copies "
                     "of whole groups (GroupCacheKilobytes, 64 MiB; in mode 3 while nobody "
                     "else changes the dataset) spare the reads of groups met before, so the "
                     "reads can fall below that least; in mode 3 the counters are read from a "
                     "shared mapping of the map file, without a call.")
        lines.append("")
        lines.append("| workload | records | mode | reads | writes | lock calls | other | "
                     "bytes read | bytes written | least reads | least writes | least lock calls |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        csizes = sorted({r["size"] for r in calls})
        ctable = {(r["workload"], r["store"], r["size"]): r for r in calls}
        for w, label in WORKLOADS:
            for size in csizes:
                for s, mode in (("korbase", "1"), ("korbase-m3", "3")):
                    r = ctable.get((w, s, size))
                    if r is None:
                        continue
                    least = LEAST.get(s, {}).get(w, ("?", "?", "?"))
                    lines.append("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s |" % (
                        w, f"{size:,}", mode, r["reads"], r["writes"], r["locks"], r["other"],
                        f"{r['bytesRead']:,.0f}", f"{r['bytesWritten']:,.0f}",
                        least[0], least[1], least[2]))
        lines.append("")
    lines.append("![KORBASE's ratio to each peer](ratios.png)")
    lines.append("")
    return "\n".join(lines)


def chart(timing, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    table = {(r["workload"], r["store"], r["size"]): r for r in timing}
    sizes = sorted({r["size"] for r in timing})
    fig, axes = plt.subplots(len(sizes), 1, figsize=(13.5, 3.6 * len(sizes)), squeeze=False)
    colors = {"sqlite": "#4c72b0", "lmdb": "#dd8452", "bdb": "#55a868"}
    for ax, size in zip(axes[:, 0], sizes):
        rs = ratios(table, size)
        names = [w for w, _ in WORKLOADS if any((w, p) in rs for p, _ in PEERS)]
        width = 0.8 / len(PEERS)
        for k, (p, label) in enumerate(PEERS):
            xs, ys = [], []
            for i, w in enumerate(names):
                if (w, p) in rs:
                    xs.append(i + (k - 1) * width)
                    ys.append(rs[(w, p)])
            ax.bar(xs, ys, width, label="KORBASE / " + label, color=colors[p])
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, rotation=0, fontsize=8)
        ax.set_ylabel("ops/s ratio (log)")
        ax.set_title("%s records: KORBASE's operations per second over each peer's" % f"{size:,}")
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.005, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timing", required=True)
    ap.add_argument("--calls")
    ap.add_argument("--machine")
    ap.add_argument("--repeats", default="3")
    ap.add_argument("--large-repeats", default=None)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--chart", required=True)
    a = ap.parse_args()
    timing = read_tsv(a.timing)
    calls = read_tsv(a.calls)
    machine = []
    if a.machine:
        with open(a.machine) as f:
            machine = [l.strip() for l in f if l.strip()]
    with open(a.markdown, "w") as f:
        f.write(markdown(timing, calls, machine, a.repeats, a.large_repeats or a.repeats))
    chart(timing, a.chart)


if __name__ == "__main__":
    main()
