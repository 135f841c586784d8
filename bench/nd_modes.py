"""ND map in sequential, thread and process mode: the wall time of one
CPU-bound broadcast over 8 elements, median of a few runs, and each mode's
speed-up over sequential mode.

    ./dev py bench/nd_modes.py [--runs N] [--size N]

Use the Release build (./dev build Release). The figure depends on the
interpreter lock: the elements' Brisel code runs in parallel only where the
interpreter lets go of it. Process mode runs `python -m brisel worker`
through a launcher made for the run, unless BRISEL_WORKER_BIN names one.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import brisel._kiln as kiln

PROGRAM = """
work = (seed) => {{
    s = 0
    i = 0
    while i < {size} {{
        s = (s + i * seed) % 1000003
        i = i + 1
    }}
    s
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
"""


def pipeline(mode):
    p = kiln.Pipeline()
    p.globals()
    p.set_nd_mode(mode)
    return p


def timed(p, source):
    start = time.perf_counter()
    result = p.execute(source)
    return time.perf_counter() - start, result


def worker_launcher(folder):
    """`brisel` for BRISEL_WORKER_BIN: this interpreter running the
    package's command line."""
    path = os.path.join(folder, "brisel")
    with open(path, "w") as f:
        f.write(f"#!{sys.executable}\nimport sys\nfrom brisel.__main__ import main\nsys.exit(main())\n")
    os.chmod(path, 0o700)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", type=int, default=300000)
    args = ap.parse_args()
    source = PROGRAM.format(size=args.size)
    with tempfile.TemporaryDirectory() as folder:
        if not os.environ.get("BRISEL_WORKER_BIN"):
            os.environ["BRISEL_WORKER_BIN"] = worker_launcher(folder)
        times = {}
        results = {}
        for mode in ("sequential", "thread", "process"):
            p = pipeline(mode)
            # One run first: process mode starts its workers there (once
            # per pool), which the runs measured do not repeat.
            start_up, results[mode] = timed(p, source)
            samples = [timed(p, source)[0] for _ in range(args.runs)]
            times[mode] = (statistics.median(samples), start_up)
            del p
    assert results["thread"] == results["sequential"] == results["process"], results
    print(f"{os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable; median of {args.runs} runs")
    for mode, (t, first) in times.items():
        print(f"{mode:10s} {t:8.3f} s   x{times['sequential'][0] / t:5.2f}   (first run {first:.3f} s)")


if __name__ == "__main__":
    main()
