"""ND map in sequential, thread and process mode: the wall time of one
CPU-bound broadcast over 8 elements, median of a few runs, and each mode's
speed-up over sequential mode.

    ./dev py bench/nd_modes.py [--runs N] [--size N]

Use the Release build (./dev build Release). The figure depends on the
interpreter lock: the elements' Brisel code runs in parallel only where the
interpreter lets go of it.
"""

import argparse
import statistics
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


def run(mode, source):
    p = kiln.Pipeline()
    p.globals()
    p.set_nd_mode(mode)
    start = time.perf_counter()
    result = p.execute(source)
    return time.perf_counter() - start, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", type=int, default=300000)
    args = ap.parse_args()
    source = PROGRAM.format(size=args.size)
    times = {}
    results = {}
    for mode in ("sequential", "thread", "process"):
        samples = []
        for _ in range(args.runs):
            t, results[mode] = run(mode, source)
            samples.append(t)
        times[mode] = statistics.median(samples)
    assert results["thread"] == results["sequential"] == results["process"], results
    for mode, t in times.items():
        print(f"{mode:10s} {t:8.3f} s   x{times['sequential'] / t:5.2f}")


if __name__ == "__main__":
    main()
