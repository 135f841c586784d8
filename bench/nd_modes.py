"""ND map in sequential, thread and process mode: the wall time of one
CPU-bound broadcast over 8 elements, median of a few runs, and each mode's
speed-up over sequential mode, for five kinds of element work: a loop of
integers, a loop of floats, struct methods, lists built and walked, and a
loop of integers that reads a module name's list now and then.

    ./dev py bench/nd_modes.py [--runs N] [--scale X] [--cores LIST]

Use the Release build (./dev build Release). The figure depends on the
interpreter lock: an element runs in parallel in thread mode only where
its work needs no Python object, or one now and then (the integer and float
loops, the struct methods, the list reads). Process mode
runs `python -m brisel worker` through a launcher made for the run, unless
BRISEL_WORKER_BIN names one. `--cores 0-3` runs the measured broadcasts on
those cores only (the bench itself sets its affinity, so the pool and the
workers are sized from it). `./dev bench nd` runs it as a section of the
suite, on four cores where there are that many.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

from runtimes import section_output

TITLE = "ND modes (one ~> broadcast over 8 elements; wall time, median, and the speed-up over sequential)"
MODES = ("sequential", "thread", "process")

# name -> program; {n} is the loop's length per element.
WORKLOADS = {
    "integer loops": """
work = (seed) => {{
    s = 0
    i = 0
    while i < {n} {{
        s = (s + i * seed) % 1000003
        i = i + 1
    }}
    s
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
""",
    "float loops": """
work = (seed) => {{
    x = seed * 0.5
    i = 0
    while i < {n} {{
        x = x * 0.999 + 1.0 / (i + seed)
        i = i + 1
    }}
    x
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
""",
    "struct methods": """
struct Walker {{
    a
    b
    step(self, k) => {{ Walker(self.b, (self.a + k * self.b) % 1000003) }}
}}
work = (seed) => {{
    w = Walker(seed, seed + 1)
    i = 0
    while i < {n} // 100 {{
        w = w.step(i)
        i = i + 1
    }}
    w.a
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
""",
    "list work": """
work = (seed) => {{
    ys = []
    i = 0
    while i < {n} // 5 {{
        ys.append((i * seed) % 97)
        i = i + 1
    }}
    s = 0
    for y in ys {{
        s = s + y
    }}
    s
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
""",
    "list reads": """
table = [3, 5, 7, 11, 13, 17, 19, 23]
work = (seed) => {{
    s = 0
    for j in range({n} // 1000) {{
        k = table[j % len(table)]
        i = 0
        while i < 1000 {{
            s = (s + i * k + seed) % 1000003
            i = i + 1
        }}
    }}
    s
}}
xs = [1, 2, 3, 4, 5, 6, 7, 8]
xs.[~> work]
""",
}

DEFAULT_SIZE = 1000000


def pipeline(kiln, mode):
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


def cores_of(text):
    out = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def run(runs, scale):
    """The table's lines; raises AssertionError when the modes' results differ."""
    import brisel._kiln as kiln
    lines = [f"{os.cpu_count()} processors, {len(os.sched_getaffinity(0))} usable; median of {runs} runs",
             f"{'elements':16s} {'mode':10s} {'time':>9s} {'speed-up':>9s}"]
    with tempfile.TemporaryDirectory() as folder:
        if not os.environ.get("BRISEL_WORKER_BIN"):
            os.environ["BRISEL_WORKER_BIN"] = worker_launcher(folder)
        for name, program in WORKLOADS.items():
            source = program.format(n=int(DEFAULT_SIZE * scale))
            times = {}
            results = {}
            for mode in MODES:
                p = pipeline(kiln, mode)
                # One run first: process mode starts its workers there (once
                # per pool), which the runs measured do not repeat.
                _, results[mode] = timed(p, source)
                times[mode] = statistics.median(timed(p, source)[0] for _ in range(runs))
                del p
            assert results["thread"] == results["sequential"] == results["process"], (name, results)
            for mode in MODES:
                t = times[mode]
                lines.append(f"{name:16s} {mode:10s} {t:8.3f}s {times['sequential'] / t:8.2f}x")
    return lines


def measure(root, brisel, runs, timeout):
    """(text, fault) for `./dev bench nd`: this bench in a process of its own
    (the interpreter and environment of the `brisel` runtime), on four cores
    where the machine has that many."""
    usable = sorted(os.sched_getaffinity(0))
    args = [brisel.argv[0], os.path.join(root, "bench", "nd_modes.py"), "--runs", str(runs)]
    if len(usable) >= 4:
        args += ["--cores", ",".join(str(c) for c in usable[:4])]
    return section_output("nd", args, timeout, env=brisel.env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="loop lengths as a multiple of the default")
    ap.add_argument("--cores", help="the cores to run on, as taskset takes them (0-3 or 0,2,4,6)")
    args = ap.parse_args()
    if args.cores:
        os.sched_setaffinity(0, cores_of(args.cores))
    print("\n".join(run(args.runs, args.scale)))


if __name__ == "__main__":
    main()
