"""Front-end throughput: Brisel's parse, transform and compile against
CPython's compile() on generated sources of the same size.

The generated programs hold definitions only (a struct or class and a
function per chunk, the same constructs on both sides), so running the
compiled module costs next to nothing beside compiling it.
"""

import os
import statistics
import subprocess
import tempfile

from runtimes import error_line

BRISEL_CHUNK = """\
struct Point@ {
  x: int
  y: int = 0
  norm(self) => { self.x * self.x + self.y * self.y }
}

helper_@ = (xs, limit = 10) => {
  total = 0
  for x in xs {
    if x % 3 == 0 { total = total + x * 2 }
    elif x > limit { total = total - 1 }
    else { total = total + 1 }
  }
  while total > 100 { total = total // 2 }
  label = f"item @: {total:>6}"
  pairs = {"name": label, "size": len(xs), "ok": total > 0}
  evens = xs.[if > 0].[* 2]
  [total, label, pairs, evens, Point@(total, @).norm()]
}

"""

PYTHON_CHUNK = """\
class Point@:
    __slots__ = ("x", "y")

    def __init__(self, x, y=0):
        self.x = x
        self.y = y

    def norm(self):
        return self.x * self.x + self.y * self.y


def helper_@(xs, limit=10):
    total = 0
    for x in xs:
        if x % 3 == 0:
            total += x * 2
        elif x > limit:
            total -= 1
        else:
            total += 1
    while total > 100:
        total //= 2
    label = f"item @: {total:>6}"
    pairs = {"name": label, "size": len(xs), "ok": total > 0}
    evens = [x * 2 for x in xs if x > 0]
    return [total, label, pairs, evens, Point@(total, @).norm()]


"""

# Runs in the Brisel process: the pipeline's road up to a code object
# (prepare: parse, transform, analysis; execute_prepared: compile, then the
# run of the definitions).
_PIPELINE_SCRIPT = """\
import sys, time
from brisel import _kiln
pipeline_class = getattr(_kiln, "Pipeline", None)
if pipeline_class is None or not hasattr(pipeline_class, "prepare") \\
        or not hasattr(pipeline_class, "execute_prepared"):
    print("n/a brisel._kiln has no Pipeline with prepare and execute_prepared")
    sys.exit(0)
with open(sys.argv[1], encoding="utf-8") as f:
    source = f.read()
for _ in range(int(sys.argv[2])):
    pipeline = pipeline_class()
    start = time.perf_counter()
    try:
        pipeline.prepare(source)
        middle = time.perf_counter()
        pipeline.execute_prepared()
    except Exception as e:
        print("n/a", (str(e).splitlines() or [type(e).__name__])[0])
        sys.exit(0)
    end = time.perf_counter()
    print("prepare", middle - start, "compile", end - middle)
"""

_CPYTHON_SCRIPT = """\
import ast, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    source = f.read()
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    ast.parse(source)
    middle = time.perf_counter()
    compile(source, "<bench>", "exec")
    end = time.perf_counter()
    print("ast", middle - start, "compile", end - middle)
"""


def generate(chunk, size):
    parts = []
    total = 0
    i = 0
    while total < size:
        text = chunk.replace("@", str(i))
        parts.append(text)
        total += len(text)
        i += 1
    return "".join(parts)


def _pairs(line):
    words = line.split()
    return {words[k]: float(words[k + 1]) for k in range(0, len(words) - 1, 2)}


def _run(argv, env, timeout):
    try:
        proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:g} s"
    if proc.returncode != 0:
        return None, f"exit status {proc.returncode}: {error_line(proc.stderr)}"
    return proc.stdout.splitlines(), ""


class Stage:
    """One row: a stage's median seconds and its throughput, or the reason
    it has no figure; `peak` the growth of the peak resident memory over the
    stage's runs, in bytes, where it is measured alone."""

    def __init__(self, label, size, seconds=None, reason=""):
        self.label = label
        self.size = size
        self.seconds = seconds
        self.reason = reason
        self.peak = None

    @property
    def mb_per_s(self):
        return None if self.seconds is None else self.size / 1e6 / self.seconds


def measure(root, runtimes, size_mb, repeat, timeout):
    """The rows of the front-end table. `runtimes` is the suite's table; the
    Brisel entry gives the environment and the reason it cannot run."""
    brisel = next(rt for rt in runtimes if rt.name == "brisel")
    cpython = next(rt for rt in runtimes if rt.name == "cpython")
    size = int(size_mb * 1e6)
    bench_exe = os.path.join(root, "build", "release", "bench", "brisel_frontend_bench")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        brs = os.path.join(tmp, "generated.brs")
        py = os.path.join(tmp, "generated.py")
        with open(brs, "w", encoding="utf-8") as f:
            f.write(generate(BRISEL_CHUNK, size))
        with open(py, "w", encoding="utf-8") as f:
            f.write(generate(PYTHON_CHUNK, size))
        brs_size = os.path.getsize(brs)
        py_size = os.path.getsize(py)

        parse = Stage("brisel parse (syntax tree)", brs_size)
        transform = Stage("brisel parse + transform (IR)", brs_size)
        # The formatter's whole entry: its own parse, the document, layout,
        # alignment and clean-up; it should stay below two parses.
        formatted = Stage("brisel format (parse + format_code)", brs_size)
        own = (parse, transform, formatted)
        if not os.access(bench_exe, os.X_OK):
            for row in own:
                row.reason = "brisel_frontend_bench is not built (./dev build Release)"
        else:
            lines, reason = _run([bench_exe, brs, str(repeat)], None, timeout)
            if lines is None:
                for row in own:
                    row.reason = reason
            else:
                reps = [_pairs(l) for l in lines if l.startswith("parse ")]
                parse.seconds = statistics.median(r["parse"] for r in reps)
                transform.seconds = statistics.median(r["parse"] + r["transform"] for r in reps)
                formatted.seconds = statistics.median(r["format"] for r in reps)
        rows += [parse, transform, formatted]

        # The two tools as their commands run them, each alone in a process
        # of its own, so that its peak memory is its own.
        tools = [Stage("brisel fmt (format_code alone)", brs_size),
                 Stage("brisel lint (every rule, the control-flow lints, the IR analysis)", brs_size)]
        for tool, row in zip(("fmt", "lint"), tools):
            if not os.access(bench_exe, os.X_OK):
                row.reason = "brisel_frontend_bench is not built (./dev build Release)"
                continue
            lines, reason = _run([bench_exe, brs, str(repeat), tool], None, timeout)
            if lines is None:
                row.reason = reason
                continue
            row.seconds = statistics.median(float(l.split()[1]) for l in lines if l.startswith(tool + " "))
            row.peak = next(int(l.split()[1]) for l in lines if l.startswith("peak "))
        rows += tools

        full = Stage("brisel parse + transform + analyse + compile (Pipeline)", brs_size)
        if brisel.missing:
            full.reason = brisel.missing
        else:
            argv = list(brisel.argv[:1]) + ["-c", _PIPELINE_SCRIPT, brs, str(repeat)]
            lines, reason = _run(argv, brisel.env, timeout)
            if lines is None:
                full.reason = reason
            elif lines and lines[0].startswith("n/a"):
                full.reason = lines[0][4:]
            else:
                reps = [_pairs(l) for l in lines if l.startswith("prepare ")]
                full.seconds = statistics.median(r["prepare"] + r["compile"] for r in reps)
        rows.append(full)

        ast_row = Stage("cpython ast.parse (AST objects)", py_size)
        compile_row = Stage("cpython compile() (code object)", py_size)
        if cpython.missing:
            ast_row.reason = compile_row.reason = cpython.missing
        else:
            lines, reason = _run([cpython.argv[0], "-c", _CPYTHON_SCRIPT, py, str(repeat)],
                                 cpython.env, timeout)
            if lines is None:
                ast_row.reason = compile_row.reason = reason
            else:
                reps = [_pairs(l) for l in lines if l.startswith("ast ")]
                ast_row.seconds = statistics.median(r["ast"] for r in reps)
                compile_row.seconds = statistics.median(r["compile"] for r in reps)
        rows += [ast_row, compile_row]
    return rows, full, compile_row
