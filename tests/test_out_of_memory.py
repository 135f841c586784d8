"""Running out of memory ends the operation with MemoryError and stores
nothing: a value that could not be converted never lands in a container as
None. Each case runs in a process of its own under an address-space limit."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

NATIVE_BUILD = pathlib.Path(__file__).resolve().parent.parent / "python" / "brisel" / ".native-build"

pytestmark = pytest.mark.skipif(
    NATIVE_BUILD.exists() and NATIVE_BUILD.read_text().strip() == "Asan",
    reason="the sanitizer runtime reserves more address space than the limit allows")

CHILD = textwrap.dedent("""
    import resource, sys
    import brisel._kiln as k
    p = k.Pipeline()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 1000 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit if hard < 0 else min(limit, hard), hard))
    try:
        p.execute(sys.argv[1])
        message = "no error"
    except Exception as e:
        message = type(e).__name__ + ": " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    box = p.get_global("box")
    items = list(box.items()) if isinstance(box, dict) else list(box)
    flat = [x for item in items for x in (item if isinstance(item, (tuple, list)) else (item,))]
    print(message.splitlines()[0])
    print(len(items) > 0, any(x is None for x in flat))
""")


@pytest.mark.parametrize("fill", [
    "box = dict()\nfor i in range(3 * 10 ** 7) { box[i] = i }",
    "box = []\nfor i in range(3 * 10 ** 7) { box.append(i * 2) }",
    "box = []\nfor i in range(3 * 10 ** 7) { box.append([i, i + 1]) }",
])
def test_a_failed_conversion_stores_nothing(fill):
    run = subprocess.run([sys.executable, "-c", CHILD, fill], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    first, verdict = run.stdout.splitlines()[-2:]
    assert "MemoryError" in first
    assert verdict == "True False"  # something was stored, and no None among it


# The program's own handlers see a failed allocation: its except clause
# runs, then its finally, and the run ends normally. The limit leaves room
# above what the process already uses, so the fill fails within a second.
HANDLED = textwrap.dedent("""
    import resource, sys
    import brisel._kiln as k
    p = k.Pipeline()
    p.execute("warm = [1, 2, 3]")
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[2]) * 2**20, hard))
    try:
        print(p.execute(sys.argv[1]))
    except BaseException as e:
        print("escaped", type(e).__name__, str(e)[:200])
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(p.execute("1 + 1"))
""")

WRAP = """log = []
try {{
{fill}
}} except {{
  e: Exception => {{
    xs = None
    x = None
    log.append(str(e)[:30])
  }}
}} finally {{
  log.append("finally")
}}
log
"""


@pytest.mark.parametrize("fill, room", [
    ("  x = 3\n  while True { x = x * x }", 300),
    ("  xs = []\n  big = 'x'\n  while True { xs.append(big) }", 256),
    ("  f = () => { ys = []\n while True { ys.append(ys) } }\n  f()", 256),
    ("  struct N { v }\n  f = () => { ys = []\n while True { ys.append(N(1)) } }\n  f()", 256),
    ("  struct N { v }\n  f = () => { x = N(0)\n while True { x = N(x) } }\n  f()", 256),
    # At module level the handler's own block needs memory too.
    ("  xs = []\n  while True { xs.append([1, 2]) }", 256),
    ("  xs = []\n  i = 0\n  while True { xs.append(str(i))\n i = i + 1 }", 256),
    ("  xs = []\n  i = 0\n  while True { i = i + 1\n xs.append(() => { i }) }", 256),
    ("  union T {\n A(v)\n B\n }\n  x = T.B\n  while True { x = T.A(x) }", 256),
    ("  xs = []\n  while True { try { raise ValueError('v') } except { e: ValueError => { xs.append(e) } } }", 64),
])
def test_the_programs_handlers_see_a_failed_allocation(fill, room):
    run = subprocess.run([sys.executable, "-c", HANDLED, WRAP.format(fill=fill), str(room)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 2 and lines[1] == "2", run.stdout
    log = eval(lines[0])
    assert len(log) == 2 and log[1] == "finally", run.stdout
    # One form whatever ran short: the RuntimeError a Python MemoryError becomes.
    assert log[0].startswith("MemoryError: "), run.stdout


# Each error a module-level handler caught kept the record of its try block
# for the rest of the run (some 30 bytes a time, without bound).
GROWTH = textwrap.dedent("""
    import resource, sys
    import brisel._kiln as k
    k.Pipeline().execute("i = 0\\nwhile i < " + sys.argv[1] + " { try { raise ValueError('v') } except { e: ValueError => { 1 } }\\n i = i + 1 }")
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""")


def test_errors_caught_at_module_level_keep_nothing():
    peak = [int(subprocess.run([sys.executable, "-c", GROWTH, str(n)], capture_output=True, text=True,
                               timeout=300, check=True).stdout) for n in (20000, 400000)]
    assert peak[1] - peak[0] < 4000, peak  # KiB
