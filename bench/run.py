"""The benchmark suite: every program of bench/programs/ in Brisel, CPython,
Lua 5.4 and LuaJIT, each run as a whole process, interleaved, several times;
then the front end's throughput. Run through `./dev bench [NAME...]`, which
builds Release and installs the peers first.

  run.py [--runs N] [--budget S] [--timeout S] [--jit-timeout S] [--frontend-mb M] [NAME...]

NAME is a program (the file name without suffix), "jit" (the JIT section:
the numeric programs of bench/programs/jit/, sized for about a second in
LuaJIT, with Brisel's trace JIT on, against CPython and LuaJIT), "frontend"
or "fastpath" (the broadcast fast path against the generic path); without
names everything runs. Prints the tables on standard output and progress on
standard error. Exit status 0 when every runtime that ran printed the same
result line, 1 when a result differs or a peer failed, 2 for bad arguments.
"""

import argparse
import datetime
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fastpath  # noqa: E402
import frontend  # noqa: E402
from runtimes import error_line, jit_runtimes, runtimes  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = os.path.join(ROOT, "bench", "programs")
JIT_PROGRAMS = os.path.join(PROGRAMS, "jit")
SUFFIXES = (".brs", ".py", ".lua")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def program_names(directory=PROGRAMS):
    stems = sorted({os.path.splitext(f)[0] for f in os.listdir(directory)
                    if os.path.splitext(f)[1] in SUFFIXES})
    incomplete = [s for s in stems
                  if not all(os.path.exists(os.path.join(directory, s + x)) for x in SUFFIXES)]
    if incomplete:
        raise SystemExit(f"bench: programs without all of {', '.join(SUFFIXES)}: {', '.join(incomplete)}")
    return stems


class Cell:
    """One runtime's runs of one program."""

    def __init__(self, reason=""):
        self.times = []
        self.output = None
        self.reason = reason      # why there is no figure ("n/a")
        self.planned = 0

    @property
    def median(self):
        return statistics.median(self.times) if self.times and not self.reason else None


def run_once(rt, path, timeout):
    """(seconds, result line) of one whole-process run, or (None, reason)."""
    start = time.perf_counter()
    try:
        proc = subprocess.run(list(rt.argv) + [path], env=rt.env, capture_output=True,
                              text=True, timeout=timeout, cwd=PROGRAMS)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:g} s"
    except OSError as e:
        return None, f"cannot start: {e.strerror}"
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        return None, f"exit status {proc.returncode}: {error_line(proc.stderr)}"
    return seconds, proc.stdout.strip()


def bench_program(name, rts, args, faults, directory=PROGRAMS, timeout=None):
    cells = {rt.name: Cell(rt.missing) for rt in rts}
    for rt in rts:
        if rt.missing and not rt.may_fail:
            faults.append(f"{name}: {rt.name}: {rt.missing}")
    for round_ in range(args.runs):
        # Rotating the order spreads any drift of the machine over all runtimes.
        shift = round_ % len(rts)
        for rt in rts[shift:] + rts[:shift]:
            cell = cells[rt.name]
            if cell.reason or (round_ > 0 and len(cell.times) >= cell.planned):
                continue
            seconds, out = run_once(rt, os.path.join(directory, name + rt.suffix), timeout or args.timeout)
            if seconds is None:
                cell.reason = out
                if not rt.may_fail:
                    faults.append(f"{name}: {rt.name} failed: {out}")
                continue
            if cell.output is None:
                cell.output = out
                # A slow runtime gets fewer runs, so one slow column cannot
                # stretch the suite past its time budget.
                cell.planned = max(1, min(args.runs, int(args.budget // max(seconds, 1e-9))))
            elif out != cell.output:
                faults.append(f"{name}: {rt.name} printed {out!r}, earlier {cell.output!r}")
            cell.times.append(seconds)
    outputs = {n: c.output for n, c in cells.items() if c.output is not None and not c.reason}
    for n, out in outputs.items():
        if len(out.splitlines()) != 1:
            faults.append(f"{name}: {n} printed {len(out.splitlines())} lines, not one result line")
    if len(set(outputs.values())) > 1:
        shown = ", ".join(f"{n} {o!r}" for n, o in outputs.items())
        faults.append(f"{name}: the runtimes disagree: {shown}")
    return cells


def ratio(peer, brisel):
    return peer / brisel if peer is not None and brisel is not None else None


def fmt(value, digits):
    return "n/a" if value is None else f"{value:.{digits}f}"


def table(headers, rows):
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    sep = "|" + "|".join("-" * (w + 2) if i == 0 else "-" * (w + 1) + ":"
                         for i, w in enumerate(widths)) + "|"
    return "\n".join([line(headers), sep] + [line(r) for r in rows])


def geomean(values):
    values = [v for v in values if v is not None]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def is_top_level(name):
    """A program written at the top level of a script (its Python and Lua
    twins keep the work inside functions, their strongest form)."""
    return name.endswith("_top")


def program_table(results, rts):
    peers = [rt.name for rt in rts if rt.name not in ("brisel", "ast")]
    # The tree-walking executor's column compares it with CPython alone.
    tree = "ast" in {rt.name for rt in rts} and "cpython" in peers
    headers = ["program"] + [f"{rt.name} s" for rt in rts] + [f"vs {p}" for p in peers]
    headers += ["ast vs cpython"] if tree else []
    rows, ratios = [], {p: [] for p in peers + (["ast"] if tree else [])}
    for name, cells in results.items():
        b = cells["brisel"].median
        row = [name] + [fmt(cells[rt.name].median, 3) for rt in rts]
        for p in peers:
            r = ratio(cells[p].median, b)
            ratios[p].append(r)
            row.append(fmt(r, 2))
        if tree:
            r = ratio(cells["cpython"].median, cells["ast"].median)
            ratios["ast"].append(r)
            row.append(fmt(r, 2))
        rows.append(row)
    # The script forms (NAME_top) run the same work written at the top level:
    # their mean is shown apart from the function forms'.
    forms = {"functions": [n for n in results if not is_top_level(n)],
             "top level": [n for n in results if is_top_level(n)]}
    names = list(results)
    for form, members in forms.items():
        if not members:
            continue
        label = "geometric mean" if len(members) == len(names) else f"geometric mean ({form})"
        rows.append([label] + [""] * len(rts)
                    + [fmt(geomean([ratios[p][names.index(n)] for n in members]), 2)
                       for p in peers + (["ast"] if tree else [])])
    notes = {}
    for name, cells in results.items():
        for rt in rts:
            if cells[rt.name].reason:
                notes.setdefault((rt.name, cells[rt.name].reason), []).append(name)
    lines = [table(headers, rows), "",
             "Median seconds of whole-process runs; \"vs X\" is X's time over Brisel's "
             "(above 1: Brisel is faster)."]
    if tree:
        lines.append("ast: Brisel on the tree-walking executor (-x ast); \"ast vs cpython\" is CPython's "
                     "time over its time.")
    for (rt_name, reason), names in notes.items():
        which = "all programs" if len(names) == len(results) > 1 else ", ".join(names)
        lines.append(f"n/a: {rt_name} ({which}): {reason}")
    return "\n".join(lines)


def frontend_table(rows, full, compile_row):
    body = [[r.label, f"{r.size / 1e6:.2f}", fmt(r.seconds, 3), fmt(r.mb_per_s, 1)] for r in rows]
    lines = [table(["front end", "MB", "median s", "MB/s"], body), ""]
    # Throughput over throughput: the two sources differ by up to one chunk.
    speedup = ratio(full.mb_per_s, compile_row.mb_per_s)
    lines.append(f"brisel front end vs cpython compile(): {fmt(speedup, 2)} (above 1: Brisel is faster)")
    parse = next((r for r in rows if r.label.startswith("brisel parse (")), None)
    formatted = next((r for r in rows if r.label.startswith("brisel format")), None)
    if parse and formatted and parse.seconds and formatted.seconds:
        lines.append(f"brisel format vs two parses: {fmt(formatted.seconds / (2 * parse.seconds), 2)} "
                     "(below 1: formatting costs less than parsing twice)")
    for r in rows:
        if r.reason:
            lines.append(f"n/a: {r.label}: {r.reason}")
    return "\n".join(lines)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.machine()}"


def version(argv, env=None):
    try:
        proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (proc.stdout or proc.stderr).strip().splitlines()
    # The first words, without the copyright notice some runtimes add.
    return text[0].split("  ")[0].split(" -- ")[0] if text else "?"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="./dev bench", description="Brisel benchmark suite")
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help="programs to run (file names without suffix), 'frontend' or 'fastpath'")
    parser.add_argument("--runs", type=int, default=5, help="runs per program and runtime (default 5)")
    parser.add_argument("--budget", type=float, default=25.0,
                        help="seconds one runtime may spend on one program; a slower runtime "
                             "gets fewer runs (default 25)")
    parser.add_argument("--timeout", type=float, default=45.0, help="seconds per run (default 45)")
    parser.add_argument("--jit-timeout", type=float, default=300.0,
                        help="seconds per run in the JIT section, whose programs run long in "
                             "CPython (default 300)")
    parser.add_argument("--frontend-mb", type=float, default=2.0,
                        help="size of the generated front-end sources in MB (default 2)")
    args = parser.parse_args(argv)
    if args.runs < 1 or args.budget <= 0 or args.timeout <= 0 or args.jit_timeout <= 0 or args.frontend_mb <= 0:
        parser.error("--runs, --budget, --timeout, --jit-timeout and --frontend-mb must be positive")

    names = program_names()
    unknown = [n for n in args.names if n not in names and n not in ("jit", "frontend", "fastpath")]
    if unknown:
        parser.error(f"unknown program {', '.join(unknown)}; known: {', '.join(names)}, jit, frontend, fastpath")
    chosen = [n for n in names if not args.names or n in args.names]
    run_jit = not args.names or "jit" in args.names
    run_frontend = not args.names or "frontend" in args.names
    run_fastpath = not args.names or "fastpath" in args.names

    rts = runtimes(ROOT)
    print(f"Brisel benchmark suite, {datetime.date.today().isoformat()}, {machine()}")
    by_name = {rt.name: rt for rt in rts}
    print("runtimes: " + "; ".join([
        version(list(by_name["brisel"].argv[:2]) + ["brisel", "--version"], by_name["brisel"].env),
        version([by_name["cpython"].argv[0], "--version"]),
        version([by_name["lua5.4"].argv[0], "-v"]),
        version([by_name["luajit"].argv[0], "-v"]),
    ]), end="\n\n", flush=True)

    faults = []
    if chosen:
        results = {}
        for name in chosen:
            progress(f"[bench] {name}")
            results[name] = bench_program(name, rts, args, faults)
            progress("[bench]   " + "  ".join(
                f"{n} {fmt(c.median, 3) if c.median is not None else 'n/a'}" for n, c in results[name].items()))
        print(program_table(results, rts), end="\n\n", flush=True)
    if run_jit:
        with tempfile.TemporaryDirectory(prefix="brisel-bench-jit-") as cache_dir:
            jit_rts = jit_runtimes(ROOT, cache_dir)
            results = {}
            for name in program_names(JIT_PROGRAMS):
                progress(f"[bench] jit/{name}")
                results[name] = bench_program(name, jit_rts, args, faults, JIT_PROGRAMS, args.jit_timeout)
                progress("[bench]   " + "  ".join(
                    f"{n} {fmt(c.median, 3) if c.median is not None else 'n/a'}" for n, c in results[name].items()))
        print("JIT section: Brisel with the trace JIT on (the configuration's jit setting), "
              "programs sized for about a second in LuaJIT", end="\n\n")
        print(program_table(results, jit_rts), end="\n\n", flush=True)
    if run_frontend:
        progress("[bench] front end")
        rows, full, compile_row = frontend.measure(ROOT, rts, args.frontend_mb, args.runs,
                                                  args.timeout * args.runs)
        print(frontend_table(rows, full, compile_row), end="\n\n", flush=True)
    if run_fastpath:
        progress("[bench] broadcast fast path")
        text, fault = fastpath.measure(ROOT, args.timeout)
        print(fastpath.TITLE + "\n" + text, end="\n\n", flush=True)
        if fault:
            faults.append(fault)
    if faults:
        print("FAILED: the runtimes do not agree or a peer failed:", file=sys.stderr)
        for f in faults:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
