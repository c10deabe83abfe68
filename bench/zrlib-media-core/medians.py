#!/usr/bin/env python3
"""Runs zrlib_media_core_bench several times and prints the medians and ratios of the README.

Usage: medians.py BENCH_BINARY [RUNS]   (RUNS defaults to 5)

Each run measures every pair in alternation (ours, then the anchor); the load average is printed
before each run, and the ratio of a pair is the median of its per-run ratios.
"""
import os
import re
import statistics
import subprocess
import sys

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}
PAIRS = ["S16ToFloat", "FloatToS16", "InterleaveS16", "DeinterleaveFloatToS16"]


def run_once(binary):
    out = subprocess.run([binary], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        m = re.match(r"(BM_\S+)\s.*?(items|bytes)_per_second=([\d.]+)([kMG]?)/s", line)
        if m:
            figures[m.group(1).split("/min_time")[0]] = float(m.group(3)) * UNITS[m.group(4)]
    return figures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runs = []
    for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 5):
        print("load average", " ".join(f"{x:.2f}" for x in os.getloadavg()))
        runs.append(run_once(sys.argv[1]))
    print("| pair | ours (median) | swr_convert (median) | ratio (median) |")
    for p in PAIRS:
        ours = [r["BM_Media_" + p] / 1e9 for r in runs]
        swr = [r["BM_Swr_" + p] / 1e9 for r in runs]
        ratio = statistics.median(o / s for o, s in zip(ours, swr))
        print(f"| {p} | {statistics.median(ours):.2f} | {statistics.median(swr):.2f} | {ratio:.2f} |")
    for name, scale, unit in (("BM_SmoothBuffer_Correcting", 1e9, "GB/s"), ("BM_Media_TenRelays/160", 1e3, "k/s"),
                              ("BM_Ker_PingPong", 1e3, "k/s"), ("BM_Media_TenRelays/3840", 1e3, "k/s")):
        values = [r[name] / scale for r in runs]
        print(f"{name}: median {statistics.median(values):.2f} {unit} of", [round(v, 2) for v in values])


if __name__ == "__main__":
    main()
