"""Limits of a run seen from outside: Ctrl-C, memory across many runs,
function values handed between pipelines. Each runs the real module in a
subprocess where it sends signals or measures the process."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def child(script, *args):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


# Prints "ready", runs the program (or VM.benchmark_add), then how it ended
# and when.
INTERRUPTED = r'''
import sys, time
import brisel._kiln as k
print("ready", flush=True)
try:
    if sys.argv[1] == "bench":
        k.VM().benchmark_add(10 ** 12)
    else:
        k.Pipeline().execute(sys.argv[1])
    print("finished")
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.time())
except BaseException as e:
    print(type(e).__name__, str(e).replace("\n", " "))
'''


@pytest.mark.parametrize("program", [
    "while True { }",
    # the caught error must not escape in place of the interruption
    "i = 0\nwhile True { try { i = i + 1\n x = 1 / 0 } except { e: Exception => { i = i - 1 } } }",
    "while True { try { str(1) } except { e: Exception => { 0 } } }",
    "f = (n) => { if n == 0 { return 0 }\n 1 + f(n - 1) }\nwhile True { f(5000) }",
    "x = 3\nwhile True { x = (x * x) % (10 ** 300) + 7 }",
    "while True { sorted(range(10 ** 6), key = (x) => { 0 - x }) }",
    "bench",
], ids=["loop", "try-native-error", "try-python-call", "deep-calls", "big-ints", "builtin-callback",
        "benchmark_add"])
def test_sigint_reaches_the_caller_as_keyboard_interrupt(program):
    p = child(INTERRUPTED, program)
    assert p.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.time()
    p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        pytest.fail("still running 10 s after SIGINT")
    words = out.split()
    assert words[:1] == ["KeyboardInterrupt"], out + err
    # The poll comes every 65,536 instructions; a loaded machine may delay
    # the child a little.
    assert float(words[1]) - sent < 0.25


# An interrupt asked for (as Ctrl-C asks) just before a recursion, after a
# loop of each length: the poll that takes it falls on another instruction
# each time, a callee's first among them, where the line is its call's.
# Prints the interrupt's line and the lines of its calls, one run a line.
INTERRUPTED_RECURSION = r'''
import _thread, json
import brisel._kiln as k
source = """
f = (n) => {
  if n < 2 { return n }
  a = f(n - 1)
  b = f(n - 2)
  a + b
}
spin = (k) => { i = 0
  while i < k { i = i + 1 }
  i }
spin(K)
poke()
f(40)
"""
for turns in range(48):
    p = k.Pipeline()
    p.set_global("poke", _thread.interrupt_main)
    run = source.replace("K", str(turns))
    try:
        p.execute(run)
        print("finished")
        continue
    except KeyboardInterrupt:
        pass
    ctx = p.get_last_error_context()
    lines = [run[:b].count("\n") for b in [ctx["start_byte"]] + p._last_error_call_positions()]
    print(json.dumps([ctx["error_type"], ctx["call_stack"][:1]] + lines))
'''


def test_an_interrupt_in_a_recursion_reports_its_line_and_calls():
    p = child(INTERRUPTED_RECURSION)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    runs = [json.loads(line) for line in out.splitlines()]
    assert len(runs) == 48
    for kind, names, line, first_call, *calls in runs:
        assert (kind, names, first_call) == ("KeyboardInterrupt", ["f"], 12)
        # In f's body (its first line too: the function's own block), each
        # call from one of its two calls.
        assert 1 <= line <= 5 and calls and set(calls) <= {3, 4}, runs


def test_function_value_runs_in_another_pipeline():
    import gc
    from brisel import _kiln as k
    # Made by pipelines that are gone at once; the second captures a
    # function value of its own table in its closure.
    double = k.Pipeline().execute("mk = (n) => { n * 2 }\nmk")
    wrapped = k.Pipeline().execute("mk = () => { g = (x) => { x * 3 }\n (y) => { g(y) + 1 } }\nmk()")
    gc.collect()
    fresh = k.Pipeline()
    fresh.set_global("mk", double)
    busy = k.Pipeline()
    busy.execute("own = (x) => { x - 1000 }\nsecond = (x) => { x }\n1")
    busy.set_global("mk", double)
    busy.set_global("h", wrapped)
    injected = k.Pipeline()
    injected.inject_globals({"mk": double, "h": wrapped})
    assert fresh.execute("mk(4)") == 8
    assert busy.execute("[mk(4), h(2), own(1), sorted([3, 1, 2], key = h)]") == [8, 7, -999, [1, 2, 3]]
    assert injected.execute("[mk(5), h(3)]") == [10, 10]
    assert (double(21), wrapped(2)) == (42, 7)


RERUNS = r'''
import gc, sys, time
import brisel._kiln as k
def rss_kb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 // 1024
p = k.Pipeline()
src = sys.argv[1]
laps = []
for lap in range(6):
    t = time.process_time()
    for _ in range(200):
        p.execute(src)
    laps.append(time.process_time() - t)
    if lap == 0:
        gc.collect()
        start = rss_kb()
gc.collect()
# The quicker of two laps at each end: one lap can meet a busy machine.
print(min(laps[-2:]) / min(laps[:2]), rss_kb() - start)
'''


@pytest.mark.parametrize("program", [
    "struct V { x\n op +(self, o) => { V(self.x + o.x) } }\n(V(1) + V(2)).x",
    "struct V { x\n op ==(self, o) => { self.x == o.x } }\nV(1) != V(2)",
], ids=["operator", "negated-operator"])
def test_rerunning_a_struct_with_an_operator_costs_what_the_first_run_does(program):
    # Each run declares the type again; an operator call must not cost more
    # for every type declared before (that fault cost 30 times as much by
    # the thousandth run, so the bound leaves room for a loaded machine).
    p = child(RERUNS, program)
    out, err = p.communicate(timeout=120)
    slowdown, _ = map(float, out.split())
    assert slowdown < 2.0, (slowdown, err)


# Runs the program argv[2] times, then 10 times as often, on one pipeline;
# prints the RSS growth over each stretch in KB.
RERUN_MEMORY = r'''
import gc, sys
import brisel._kiln as k
def rss_kb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 // 1024
p = k.Pipeline()
src, n = sys.argv[1], int(sys.argv[2])
p.execute(src)
gc.collect()
growth, mark = [], rss_kb()
for runs in (n, 10 * n):
    for _ in range(runs):
        p.execute(src)
    gc.collect()
    growth.append(rss_kb() - mark)
    mark = rss_kb()
print(*growth)
'''

SANITIZED = (ROOT / "python" / "brisel" / ".native-build").read_text().strip() == "Asan"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
def test_rerunning_a_struct_declaration_keeps_memory_flat():
    p = child(RERUN_MEMORY, "struct V { x\n op ==(self, o) => { self.x == o.x } }\nV(1) != V(2)", "2000")
    out, err = p.communicate(timeout=300)
    small, large = map(int, out.split())
    # 2,000 runs, then 20,000 more: flat within 10 MB.
    assert large < 10 * 1024, (small, large, err)


def test_other_python_threads_run_while_a_program_computes():
    """A run of pure VM code lets other threads take the interpreter lock
    now and then, as Python's own switch interval does."""
    import threading
    import brisel._kiln as kiln
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        kiln.Pipeline().execute("i = 0\nwhile i < 3000000 { i = i + 1 }\ni")
        end = time.monotonic()
    finally:
        done.set()
        t.join()
    during = [x for x in ticks if start < x < end]
    assert end - start < 0.2 or len(during) >= 3, (end - start, len(during))


def test_other_python_threads_run_while_compiled_code_computes():
    """The run hands the lock over after each compiled trace at the switch
    interval too (a compiled function called again and again gave a
    sleeping thread a turn every 150 ms)."""
    import threading
    import brisel._kiln as kiln
    p = kiln.Pipeline()
    p.set_jit_enabled(True)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        p.execute("f = (n) => { s = 0\n for i in range(n) { s = s + i * 2 }\n s }\n"
                  "t = 0\nfor j in range(2500) { t = t + f(300000) }\nt")
        end = time.monotonic()
    finally:
        done.set()
        t.join()
    during = [x for x in ticks if start < x < end]
    # At least one turn per 40 ms (the switch interval is 5 ms).
    assert end - start < 0.2 or len(during) >= (end - start) / 0.04, (end - start, len(during))


def test_a_timer_fires_on_time_during_one_long_compiled_loop():
    """One compiled loop that runs for seconds leaves its code now and then
    at its head, so that the interpreter's hand-over runs (the timer fired
    only when the loop ended)."""
    import threading
    import brisel._kiln as kiln
    p = kiln.Pipeline()
    p.set_jit_enabled(True)
    fired = []
    start = time.monotonic()
    timer = threading.Timer(0.3, lambda: fired.append(time.monotonic() - start))
    timer.start()
    try:
        p.execute("f = () => { acc = 0\n for i in range(200000000) { acc = (acc + i * 7) % 1000003 }\n acc }\nf()")
        took = time.monotonic() - start
    finally:
        timer.cancel()
    assert took < 1.0 or (fired and fired[0] < 0.8), (took, fired)
