"""The benchmark suite: every program of bench/programs/ in Brisel, CPython,
Lua 5.4 and LuaJIT, each run as a whole process, interleaved, several times;
then the front end's throughput. Run through `./dev bench [NAME...]`, which
builds Release and installs the peers first.

  run.py [--runs N] [--budget S] [--timeout S] [--jit-timeout S] [--frontend-mb M]
         [--size bench|large] [NAME...]

NAME is a program (the file name without suffix), "outside" (the outside
section: the programs of OUTSIDE, written from the published descriptions of
well-known benchmarks rather than from the suite's kernels), "jit" (the JIT section:
the numeric programs of bench/programs/jit/, sized for about a second in
LuaJIT, with Brisel's trace JIT on, against CPython and LuaJIT), "frontend"
or "fastpath" (the broadcast fast path against the generic path), "nd" (ND
broadcasts in each mode, bench/nd_modes.py); without
names everything runs. `--size large` runs the programs' copies of about four
times the work (bench/sizes.py) in place of the programs as they stand. Prints the tables on standard output and progress on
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
import nd_modes  # noqa: E402
import sizes  # noqa: E402
from runtimes import error_line, jit_runtimes, runtimes  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = os.path.join(ROOT, "bench", "programs")
JIT_PROGRAMS = os.path.join(PROGRAMS, "jit")
# The sections of the suite's programs, each a directory of NAME.brs,
# NAME.py and NAME.lua: the JIT section runs every program of each (and
# those of JIT_PROGRAMS) with the JIT off and on.
SUITE_SECTIONS = [PROGRAMS]
SUFFIXES = (".brs", ".py", ".lua")
# The outside section, in its table's order. A program of the list whose
# files are not there (yet) is skipped with a note.
OUTSIDE = ("richards", "deltablue", "json_walk", "higher_order", "fasta", "word_freq",
           "string_build", "sorted_key", "dict_records")
SECTIONS = ("outside", "jit", "frontend", "fastpath", "nd")
# A program may leave out its Lua twin where Lua has no natural form of it.
REQUIRED_SUFFIXES = (".brs", ".py")
# The runtimes whose peak memory the program table shows beside their time.
MEMORY_COLUMNS = ("brisel", "cpython")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def program_names(directory=PROGRAMS):
    stems = sorted({os.path.splitext(f)[0] for f in os.listdir(directory)
                    if os.path.splitext(f)[1] in SUFFIXES})
    incomplete = [s for s in stems
                  if not all(os.path.exists(os.path.join(directory, s + x)) for x in REQUIRED_SUFFIXES)]
    if incomplete:
        raise SystemExit(f"bench: programs without all of {', '.join(REQUIRED_SUFFIXES)}: {', '.join(incomplete)}")
    return stems


class Cell:
    """One runtime's runs of one program."""

    def __init__(self, reason=""):
        self.times = []
        self.peaks = []           # ru_maxrss of each run, KB
        self.output = None
        self.reason = reason      # why there is no figure ("n/a")
        self.planned = 0

    @property
    def median(self):
        return statistics.median(self.times) if self.times and not self.reason else None

    @property
    def peak_mb(self):
        return statistics.median(self.peaks) / 1024 if self.peaks and not self.reason else None


class MeasuredPopen(subprocess.Popen):
    """A child whose resource use is kept when it is reaped (ru_maxrss: its
    peak resident memory)."""

    rusage = None

    def _try_wait(self, wait_flags):
        try:
            pid, status, self.rusage = os.wait4(self.pid, wait_flags)
        except ChildProcessError:
            pid, status = self.pid, 0
        return pid, status


# A process's ru_maxrss starts from the resident size of the process that
# started it (the kernel keeps the high-water mark across fork and exec), so
# the peak is read through GNU time where it is installed: the program is
# then started by that small process, not by this one.
GNU_TIME = "/usr/bin/time"


def run_once(rt, path, timeout):
    """(seconds, result line, peak KB) of one whole-process run, or (None, reason, None)."""
    if rt.fresh_cache:
        with tempfile.TemporaryDirectory(prefix="brisel-bench-cold-") as cache_dir:
            return _run_once(rt, dict(rt.env, XDG_CACHE_HOME=cache_dir), path, timeout)
    return _run_once(rt, rt.env, path, timeout)


def _run_once(rt, env, path, timeout):
    start = time.perf_counter()
    argv = list(rt.argv) + [path]
    peak_file = None
    if os.access(GNU_TIME, os.X_OK):
        fd, peak_file = tempfile.mkstemp(prefix="brisel-bench-peak-")
        os.close(fd)
        argv = [GNU_TIME, "-f", "%M", "-o", peak_file] + argv
    try:
        return _run_measured(argv, env, timeout, start, peak_file)
    finally:
        if peak_file:
            os.unlink(peak_file)


def _run_measured(argv, env, timeout, start, peak_file):
    try:
        with MeasuredPopen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, cwd=PROGRAMS) as proc:
            try:
                stdout, stderr = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                return None, f"timed out after {timeout:g} s", None
    except OSError as e:
        return None, f"cannot start: {e.strerror}", None
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        return None, f"exit status {proc.returncode}: {error_line(stderr)}", None
    peak = proc.rusage.ru_maxrss if proc.rusage else None
    if peak_file:
        with open(peak_file, encoding="utf-8") as f:
            lines = f.read().split()
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else None
    return seconds, stdout.strip(), peak


def sized_copies(directory, names, prefix, into):
    """Copies of the programs `names` of `directory` at the large size in the
    directory `into`; a file that does not write its sizes is left out. The
    file names left out."""
    left_out = set()
    for name in names:
        entries = sizes.SIZES.get(prefix + name)
        for suffix in SUFFIXES:
            path = os.path.join(directory, name + suffix)
            if entries is None or not os.path.exists(path):
                continue
            with open(path, encoding="utf-8") as f:
                text = sizes.resize(f.read(), entries, sizes.LARGE)
            if text is None:
                left_out.add(name + suffix)
                continue
            with open(os.path.join(into, name + suffix), "w", encoding="utf-8") as f:
                f.write(text)
    return left_out


def bench_program(name, rts, args, faults, directory=PROGRAMS, timeout=None, left_out=()):
    cells = {rt.name: Cell(rt.missing) for rt in rts}
    for rt in rts:
        if not rt.missing and name + rt.suffix in left_out:
            cells[rt.name] = Cell("its twin writes its sizes otherwise")
            continue
        if not rt.missing and not os.path.exists(os.path.join(directory, name + rt.suffix)):
            cells[rt.name] = Cell(f"no {rt.suffix} twin")
            continue
        if rt.missing and not rt.may_fail:
            faults.append(f"{name}: {rt.name}: {rt.missing}")
    for round_ in range(args.runs):
        # Rotating the order spreads any drift of the machine over all runtimes.
        shift = round_ % len(rts)
        for rt in rts[shift:] + rts[:shift]:
            cell = cells[rt.name]
            if cell.reason or (round_ > 0 and len(cell.times) >= cell.planned):
                continue
            seconds, out, peak = run_once(rt, os.path.join(directory, name + rt.suffix), timeout or args.timeout)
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
            if peak is not None:
                cell.peaks.append(peak)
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
    memory = [rt.name for rt in rts if rt.name in MEMORY_COLUMNS]
    # The tree-walking executor's column compares it with CPython alone.
    tree = "ast" in {rt.name for rt in rts} and "cpython" in peers
    headers = (["program"] + [h for rt in rts for h in [f"{rt.name} s"] + ([f"{rt.name} MB"] if rt.name in memory else [])]
               + [f"vs {p}" for p in peers])
    headers += ["ast vs cpython"] if tree else []
    rows, ratios = [], {p: [] for p in peers + (["ast"] if tree else [])}
    for name, cells in results.items():
        b = cells["brisel"].median
        row = [name] + [c for rt in rts for c in [fmt(cells[rt.name].median, 3)]
                        + ([fmt(cells[rt.name].peak_mb, 1)] if rt.name in memory else [])]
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
        rows.append([label] + [""] * (len(rts) + len(memory))
                    + [fmt(geomean([ratios[p][names.index(n)] for n in members]), 2)
                       for p in peers + (["ast"] if tree else [])])
    notes = {}
    for name, cells in results.items():
        for rt in rts:
            if cells[rt.name].reason:
                notes.setdefault((rt.name, cells[rt.name].reason), []).append(name)
    lines = [table(headers, rows), "",
             "Median seconds of whole-process runs and median peak resident memory (MB, ru_maxrss); "
             "\"vs X\" is X's time over Brisel's (above 1: Brisel is faster)."]
    if tree:
        lines.append("ast: Brisel on the tree-walking executor (-x ast); \"ast vs cpython\" is CPython's "
                     "time over its time.")
    for (rt_name, reason), names in notes.items():
        which = "all programs" if len(names) == len(results) > 1 else ", ".join(names)
        lines.append(f"n/a: {rt_name} ({which}): {reason}")
    return "\n".join(lines)


def jit_table(results):
    """JIT on over JIT off per program: the time with it off over the time
    with it on (above 1: the JIT is faster), caches warm and cold."""
    headers = ["program", "off s", "on s", "cold s", "on vs off", "cold vs off"]
    rows, warm, cold = [], [], []
    for name, cells in results.items():
        off = cells["brisel"].median
        on, fresh = cells["brisel jit"].median, cells["brisel jit cold"].median
        warm.append(ratio(off, on))
        cold.append(ratio(off, fresh))
        rows.append([name, fmt(off, 3), fmt(on, 3), fmt(fresh, 3), fmt(warm[-1], 2), fmt(cold[-1], 2)])
    rows.append(["geometric mean", "", "", "", fmt(geomean(warm), 2), fmt(geomean(cold), 2)])
    return "\n".join([table(headers, rows), "",
                      "Median seconds of whole-process runs of Brisel with the trace JIT off, on with its "
                      "caches warm (runs after the first start from the cache) and on with an empty cache "
                      "for each run; \"vs off\" is the time with the JIT off over the time with it on."])


def frontend_table(rows, full, compile_row):
    body = [[r.label, f"{r.size / 1e6:.2f}", fmt(r.seconds, 3), fmt(r.mb_per_s, 1),
             "" if r.peak is None else f"{r.peak / 1e6:.0f} MB ({r.peak / r.size:.0f} B/B)"] for r in rows]
    lines = [table(["front end", "MB", "median s", "MB/s", "peak memory"], body), ""]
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
                        help="programs to run (file names without suffix), 'frontend', 'fastpath' or 'nd'")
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
    parser.add_argument("--size", choices=("bench", "large"), default="bench",
                        help="the programs as they stand, or copies of about four times the work "
                             "(bench/sizes.py) (default bench)")
    args = parser.parse_args(argv)
    if args.runs < 1 or args.budget <= 0 or args.timeout <= 0 or args.jit_timeout <= 0 or args.frontend_mb <= 0:
        parser.error("--runs, --budget, --timeout, --jit-timeout and --frontend-mb must be positive")

    names = program_names()
    unknown = [n for n in args.names if n not in names and n not in SECTIONS and n not in OUTSIDE]
    if unknown:
        parser.error(f"unknown program {', '.join(unknown)}; known: {', '.join(names)}, {', '.join(SECTIONS)}")
    chosen = [n for n in names if n not in OUTSIDE and (not args.names or n in args.names)]
    outside = [n for n in OUTSIDE if not args.names or "outside" in args.names or n in args.names]
    absent = [n for n in outside if n not in names]
    outside = [n for n in outside if n in names]
    run_jit = not args.names or "jit" in args.names
    run_frontend = not args.names or "frontend" in args.names
    run_fastpath = not args.names or "fastpath" in args.names
    run_nd = not args.names or "nd" in args.names

    rts = runtimes(ROOT)
    print(f"Brisel benchmark suite, {datetime.date.today().isoformat()}, {machine()}")
    by_name = {rt.name: rt for rt in rts}
    print("runtimes: " + "; ".join([
        version(list(by_name["brisel"].argv[:2]) + ["brisel", "--version"], by_name["brisel"].env),
        version([by_name["cpython"].argv[0], "--version"]),
        version([by_name["lua5.4"].argv[0], "-v"]),
        version([by_name["luajit"].argv[0], "-v"]),
    ]), end="\n\n", flush=True)

    # Where each directory's programs run from, and the files left out there.
    where = {PROGRAMS: (PROGRAMS, set()), JIT_PROGRAMS: (JIT_PROGRAMS, set())}
    if args.size == "large":
        print("size: large (bench/sizes.py: about four times the work of the programs as they stand)",
              end="\n\n", flush=True)
        copies = tempfile.TemporaryDirectory(prefix="brisel-bench-large-")
        for directory, prefix in ((PROGRAMS, ""), (JIT_PROGRAMS, "jit/")):
            into = os.path.join(copies.name, prefix)
            os.makedirs(into, exist_ok=True)
            where[directory] = (into, sized_copies(directory, program_names(directory), prefix, into))

    def bench_in(name, rts_, directory=PROGRAMS, timeout=None):
        run_dir, left_out = where[directory]
        return bench_program(name, rts_, args, faults, run_dir, timeout, left_out)

    faults = []
    if chosen:
        results = {}
        for name in chosen:
            progress(f"[bench] {name}")
            results[name] = bench_in(name, rts)
            progress("[bench]   " + "  ".join(
                f"{n} {fmt(c.median, 3) if c.median is not None else 'n/a'}" for n, c in results[name].items()))
        print(program_table(results, rts), end="\n\n", flush=True)
    if outside or absent:
        results = {}
        for name in outside:
            progress(f"[bench] outside/{name}")
            results[name] = bench_in(name, rts)
            progress("[bench]   " + "  ".join(
                f"{n} {fmt(c.median, 3) if c.median is not None else 'n/a'}" for n, c in results[name].items()))
        print("Outside section: programs written from the published descriptions of well-known "
              "benchmarks, not from the suite's kernels", end="\n\n")
        if results:
            print(program_table(results, rts))
        if absent:
            print(f"skipped (their files are not in bench/programs): {', '.join(absent)}")
        print(flush=True)
    if run_jit:
        with tempfile.TemporaryDirectory(prefix="brisel-bench-jit-") as cache_dir:
            jit_rts = jit_runtimes(ROOT, cache_dir)
            brisels = [rt for rt in jit_rts if rt.name.startswith("brisel")]
            # The named programs of the suite, or all of them.
            wanted = [n for n in args.names if n not in ("jit", "frontend", "fastpath", "nd")]
            on_off, numeric = {}, {}
            for directory in SUITE_SECTIONS:
                for name in program_names(directory):
                    if wanted and name not in wanted:
                        continue
                    progress(f"[bench] jit on/off {name}")
                    on_off[name] = bench_in(name, brisels, directory, args.jit_timeout)
            for name in program_names(JIT_PROGRAMS):
                progress(f"[bench] jit/{name}")
                numeric[name] = bench_in(name, jit_rts, JIT_PROGRAMS, args.jit_timeout)
                on_off[f"jit/{name}"] = numeric[name]
                progress("[bench]   " + "  ".join(
                    f"{n} {fmt(c.median, 3) if c.median is not None else 'n/a'}" for n, c in numeric[name].items()))
        print("JIT section: every program with Brisel's trace JIT off and on (the configuration's "
              "jit setting)", end="\n\n")
        print(jit_table(on_off), end="\n\n")
        print("The numeric programs (programs/jit/, sized for about a second in LuaJIT), "
              "Brisel with the JIT on and its caches warm", end="\n\n")
        warm_rts = [rt for rt in jit_rts if rt.name not in ("brisel", "brisel jit cold")]
        renamed = {name: dict(cells, brisel=cells["brisel jit"]) for name, cells in numeric.items()}
        print(program_table(renamed, [rt for rt in jit_rts if rt.name == "brisel"] + warm_rts[1:]),
              end="\n\n", flush=True)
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
    if run_nd:
        progress("[bench] ND modes")
        text, fault = nd_modes.measure(ROOT, by_name["brisel"], args.runs, args.timeout * 8)
        print(nd_modes.TITLE + "\n" + text, end="\n\n", flush=True)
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
