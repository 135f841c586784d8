"""ND broadcasts (`xs.[~> f]`, `xs.[~~ f]`) in thread mode, through Pipeline:
the thread pool, its per-element globals, and the parallel recursion
handles NDParallelDecl and NDParallelRecur."""

import threading
import time

import pytest

import brisel._kiln as kiln


def pipeline(mode):
    p = kiln.Pipeline()
    p.globals()  # the host exists from here on, so the mode sticks
    p.set_nd_mode(mode)
    return p


@pytest.fixture
def p():
    return pipeline("thread")


FIB = "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"


@pytest.mark.parametrize("source, expected", [
    ("f = (x) => { x * 2 }\nxs = [1, 2, 3, 4]\nxs.[~> f]", [2, 4, 6, 8]),
    ("f = (x) => { x + 1 }\nxs = tuple(1, 2, 3)\nxs.[~> f]", (2, 3, 4)),
    ("f = (x) => { x * 10 }\nxs = [[1, 2], 3, tuple(4, 5)]\nxs.[~> f]", [[10, 20], 30, (40, 50)]),
    ("f = (x) => { x }\nxs = []\nxs.[~> f]", []),
    ("r = (n, recur) => { n }\nxs = tuple()\nxs.[~~ r]", ()),
    (FIB + "xs = [5, 10, 15]\nxs.[~~ fib]", [5, 55, 610]),
])
def test_results_keep_the_input_order_and_shape(p, source, expected):
    assert p.execute(source) == expected


def test_every_mode_gives_the_same_results():
    source = "sq = (x) => { x * x }\nrange(40).[~> sq]"
    # No worker command is involved yet: process mode runs on the pool too.
    results = [pipeline(mode).execute(source) for mode in ("sequential", "thread", "process")]
    assert results[0] == results[1] == results[2] == [x * x for x in range(40)]


def test_the_elements_run_on_pool_threads_without_the_callers_lock(p):
    seen = set()

    def where(x):
        time.sleep(0.002)  # gives the lock to the other pool threads
        seen.add(threading.get_ident())
        return x

    p.set_global("where", where)
    assert p.execute("range(200).[~> where]") == list(range(200))
    assert len(seen) > 1


def test_an_empty_target_starts_no_unit(p):
    calls = []
    p.set_global("f", lambda x: calls.append(x))
    assert p.execute("xs = []\nxs.[~> f]") == [] and p.execute("xs = tuple()\nxs.[~> f]") == ()
    assert calls == []


def test_all_elements_run_and_the_first_failure_in_order_is_the_error(p):
    ran = []

    def f(x):
        ran.append(x)
        if x in (3, 5):
            raise ValueError(f"bad {x}")
        return x

    p.set_global("f", f)
    with pytest.raises(RuntimeError, match="ValueError: bad 3") as info:
        p.execute("[1, 2, 3, 4, 5].[~> f]")
    assert "bad 5" not in str(info.value)
    assert sorted(ran) == [1, 2, 3, 4, 5]


def test_the_elements_read_the_globals_of_the_broadcast(p):
    # `factor` is no capture of `scale` (it is bound after it): the pool
    # threads read it from their copies of the host's globals.
    source = "scale = (x) => { x * factor }\nfactor = 10\nxs = [1, 2, 3]\nxs.[~> scale]"
    assert p.execute(source) == [10, 20, 30]


def test_the_recursion_handles_and_their_depth_limit(p):
    reprs = "f = (n, recur) => { if n == 0 { repr(recur) } else { recur(n - 1) } }\nxs = [0, 1]\nxs.[~~ f]"
    assert p.execute(reprs) == ["NDParallelDecl(~~)", "NDParallelRecur(~~)"]
    # The declaration's call starts the handle: below it, 300 nested calls of
    # the handle pass and the 301st is refused.
    down = "f = (n, recur) => {{ if n == 0 {{ 0 }} else {{ 1 + recur(n - 1) }} }}\nxs = [{}]\nxs.[~~ f]"
    assert p.execute(down.format(301)) == [301]
    with pytest.raises(RuntimeError, match="maximum ND recursion depth exceeded"):
        p.execute(down.format(302))


def test_the_memo_keeps_equal_values_only(p):
    # hash(-1) == hash(-2) in Python: the memo must not mix their results.
    p.set_nd_memoize(True)
    # 1 goes through the declaration; 0 gets the handle whose memo is shared.
    source = """f = (n, recur) => {
    if n == 1 { recur(0) } else { if n == 0 { [recur(-1), recur(-2), recur(-1)] } else { n * 10 } }
}
xs = [1]
xs.[~~ f]"""
    assert p.execute(source) == [[-10, -20, -10]]


def test_the_parallel_classes_have_no_constructor():
    for cls in (kiln.NDParallelDecl, kiln.NDParallelRecur):
        with pytest.raises(TypeError):
            cls()


# ---- process mode ---------------------------------------------------------------

# A worker that answers Ping with Pong and every task with Ok(String
# "{pid}:{n}"), n counting its tasks; it writes noise to standard error.
FAKE_WORKER = r'''#!{python} -IS
import os, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
def varint(n):
    b = bytearray()
    while True:
        if n < 0x80:
            b.append(n)
            return bytes(b)
        b.append((n & 0x7F) | 0x80)
        n >>= 7
count = 0
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    body = inp.read(int.from_bytes(head, "little"))
    if body[0] == 1:
        break
    if body[0] == 2:
        reply = b"\x02"
    else:
        sys.stderr.write("noise\n")
        text = f"{{os.getpid()}}:{{count}}".encode()
        count += 1
        reply = b"\x00\x02" + varint(len(text)) + text
    out.write(len(reply).to_bytes(4, "little") + reply)
    out.flush()
'''


@pytest.fixture
def fake_worker(tmp_path, monkeypatch):
    import os
    import sys
    path = tmp_path / "worker"
    path.write_text(FAKE_WORKER.format(python=sys.executable))
    path.chmod(0o700)
    monkeypatch.setenv("BRISEL_WORKER_BIN", str(path))
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(cpus)[:2])  # two workers
    yield path
    os.sched_setaffinity(0, cpus)


def open_fds():
    import os
    return len(os.listdir("/proc/self/fd"))


def test_process_mode_runs_the_batch_in_worker_processes(fake_worker):
    import os
    fds = open_fds()
    p = pipeline("process")
    source = "f = (x) => { x + 100 }\nxs = [1, 2, 3, 4, 5]\nxs.[~> f]"
    replies = p.execute(source)
    pids = [int(r.split(":")[0]) for r in replies]
    # Task i went to worker i mod 2, each answering in order.
    assert [r.split(":")[1] for r in replies] == ["0", "0", "1", "1", "2"]
    assert pids[0] == pids[2] == pids[4] != pids[1] == pids[3] and os.getpid() not in pids
    # The rotation goes on across batches; the pool is the same.
    again = p.execute("ys = [1]\nys.[~> f]")
    assert again == [f"{pids[1]}:2"]
    del p
    for pid in set(pids):  # closed and reaped: not even a zombie is left
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    assert open_fds() == fds


@pytest.mark.parametrize("source", [
    # A capture with no frozen form (a function).
    "mk = () => { g = (y) => { y * 2 }\n (x) => { g(x) + 1 } }\nf = mk()\nxs = [1, 2, 3]\nxs.[~> f]",
    # A program function under the name of a Python builtin.
    "sum = (a) => { 0 }\nf = (x) => { x * 2 + 1 }\nxs = [1, 2, 3]\nxs.[~> f]",
])
def test_what_cannot_be_shipped_runs_on_the_thread_pool(fake_worker, source):
    assert pipeline("process").execute(source) == [3, 5, 7]


def test_a_python_callable_and_a_missing_worker_fall_back(fake_worker, monkeypatch):
    p = pipeline("process")
    p.set_global("f", lambda x: x * 3)
    assert p.execute("xs = [1, 2]\nxs.[~> f]") == [3, 6]
    monkeypatch.setenv("BRISEL_WORKER_BIN", str(fake_worker) + ".missing")
    assert pipeline("process").execute("g = (x) => { -x }\nxs = [1, 2]\nxs.[~> g]") == [-1, -2]
