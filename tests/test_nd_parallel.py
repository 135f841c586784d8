"""ND broadcasts (`xs.[~> f]`, `xs.[~~ f]`) in thread mode, through Pipeline:
the thread pool, its per-element globals, and the parallel recursion
handles NDParallelDecl and NDParallelRecur."""

import re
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


def test_an_elements_global_writes_stay_its_own(p):
    # A declaration binds its name in the running thread's globals: on the
    # pool that is the element's own copy, so no other element (each reads S
    # first) and not the caller sees it.
    source = "S = 0\nf = (x) => { before = S\n struct S { v }\n [before, S(x).v] }\nr = range(20).[~> f]\n[r, S]"
    assert p.execute(source) == [[[0, x] for x in range(20)], 0]
    # The same where the elements run in order on the calling thread (their
    # code calls nothing that could give the lock up).
    source = "S = 0\nf = (x) => { before = S\n struct S { v }\n [before, [x][0]] }\nr = range(20).[~> f]\n[r, S]"
    assert p.execute(source) == [[[0, x] for x in range(20)], 0]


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


def test_garbage_is_not_collected_on_pool_threads(p, monkeypatch):
    # A pipeline belongs to its thread: collected on a pool thread it could
    # only complain and leak. The units run with collection held back; the
    # caller's thread collects afterwards.
    import gc
    import sys
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    p.set_global("f", lambda x: [[x] for _ in range(50)])
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(5):
            cycle = [kiln.Pipeline()]
            cycle.append(cycle)
            del cycle
            assert len(p.execute("range(50).[~> f]")) == 50
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert [str(u.exc_value) for u in seen] == []


def test_a_module_without_its_pool_library_fails_the_broadcast_only(tmp_path):
    """The pool library is opened from the module's own folder on the first
    parallel broadcast: a module staged alone still starts, runs programs,
    and fails a parallel broadcast with the loader's reason."""
    import os
    import shutil
    import subprocess
    import sys
    shutil.copy(kiln.__file__, tmp_path)
    code = ("import brisel._kiln as kiln\nassert kiln.__file__.startswith(%r)\n"
            "p = kiln.Pipeline()\np.globals()\np.set_nd_mode('thread')\n"
            "print(p.execute('1 + 2'))\n"
            "try:\n    p.execute('xs = [1, 2]\\nxs.[~> ((x) => { x })]')\n"
            "except RuntimeError as e:\n    print(str(e).splitlines()[0])\n" % str(tmp_path))
    env = dict(os.environ, BRISEL_NATIVE_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "3"
    assert lines[1].startswith("the thread pool cannot be loaded: ") and "brisel-ndpool.so" in lines[1]


@pytest.mark.parametrize("cores", [None, 2])
def test_the_pool_has_a_thread_per_usable_core_and_says_nothing(cores):
    """The pool is sized from the cores the process may use (its affinity
    mask) and the library it runs on writes nothing to the program's
    standard error."""
    import os
    import subprocess
    import sys
    code = ("import os, threading, time\nimport brisel._kiln as kiln\n"
            "%s"
            "p = kiln.Pipeline()\np.globals()\np.set_nd_mode('thread')\nseen = set()\n"
            "def where(x):\n    time.sleep(0.003)\n    seen.add(threading.get_ident())\n    return x\n"
            "p.set_global('where', where)\n"
            "assert p.execute('range(600).[~> where]') == list(range(600))\n"
            "print(len(seen), len(os.sched_getaffinity(0)))\n"
            % (f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cores}])\n" if cores else ""))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    threads, usable = map(int, done.stdout.split())
    assert 1 < threads <= usable and (cores is None or usable == min(cores, len(os.sched_getaffinity(0))))


def test_the_parallel_classes_have_no_constructor():
    for cls in (kiln.NDParallelDecl, kiln.NDParallelRecur):
        with pytest.raises(TypeError):
            cls()


# ---- process mode ---------------------------------------------------------------

# A worker that answers Ping with Pong and every task with Ok(String
# "{pid}:{n}"), n counting its tasks; it writes noise to standard error.
# With FAKE_WORKER_FAILS set, its second task gets Err("boom") ("err") or
# its process ends ("exit").
FAKE_WORKER = r'''#!{python} -IS
import os, sys
fails = os.environ.get("FAKE_WORKER_FAILS")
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
    elif fails == "exit" and count == 1:
        sys.exit(3)
    elif fails == "err" and count == 1:
        count += 1
        reply = b"\x01" + varint(4) + b"boom"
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


@pytest.mark.parametrize("fails, again", [("err", [3, 4]), ("exit", [3, 4, 5])])
def test_the_elements_the_workers_give_no_result_for_run_here_and_only_they(fake_worker, monkeypatch, capfd,
                                                                           fails, again):
    # Worker 0 gets elements 1, 3 and 5, worker 1 elements 2 and 4; each
    # fails on its second (3, 4): an Err costs that element, an ended worker
    # the elements it still owed. They run here; the others keep the
    # workers' results and do not run again.
    monkeypatch.setenv("FAKE_WORKER_FAILS", fails)
    p = pipeline("process")
    rs = p.execute('f = (x) => { print("ran here", x)\n x }\nxs = [1, 2, 3, 4, 5]\nxs.[~> f]')
    assert [r for r in rs if not isinstance(r, str)] == again
    assert [i + 1 for i, r in enumerate(rs) if isinstance(r, int)] == again
    # (The pool threads' prints may interleave.)
    out = capfd.readouterr().out
    assert out.count("ran here") == len(again) and sorted(int(x) for x in re.findall(r"\d+", out)) == again
    # The failed worker was replaced: the next batch runs on the workers.
    monkeypatch.delenv("FAKE_WORKER_FAILS")
    assert all(":" in r for r in p.execute("ys = [1, 2]\nys.[~> f]"))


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


# ---- process mode with the real worker command ------------------------------------

# `brisel worker` as the worker command: a launcher of this interpreter's
# command line (the sanitizer runtimes and the module path come through the
# environment).
LAUNCHER = "#!{python}\nimport sys\nfrom brisel.__main__ import main\nsys.exit(main())\n"


@pytest.fixture
def worker_bin(tmp_path, monkeypatch):
    import os
    import sys
    path = tmp_path / "brisel"
    path.write_text(LAUNCHER.format(python=sys.executable))
    path.chmod(0o700)
    monkeypatch.setenv("BRISEL_WORKER_BIN", str(path))
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(cpus)[:2])  # two workers
    yield path
    os.sched_setaffinity(0, cpus)


def children():
    """The process ids whose parent is this process (zombies included)."""
    import os
    me, out = os.getpid(), set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me:
                out.add(int(entry))
    return out


def run_apart(worker_bin, program):
    """stdout and stderr of a process-mode run of `program` in a fresh
    interpreter, which prints the result."""
    import os
    import subprocess
    import sys
    code = ("import brisel._kiln as kiln\np = kiln.Pipeline()\np.globals()\np.set_nd_mode('process')\n"
            f"print(repr(p.execute({program!r})))")
    env = dict(os.environ, BRISEL_WORKER_BIN=str(worker_bin))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


STRUCTS = "struct P { x; y }\n"


@pytest.mark.parametrize("program, expected", [
    ("f = (x) => { print('in worker')\n x * 2 }\nxs = [1, 2, 3, 4]\nxs.[~> f]", [2, 4, 6, 8]),
    # The globals and the captures are there; a capture wins over a global.
    ("k = 1\nmk = (k) => { (x) => { print('in worker')\n x + k + base } }\nbase = 100\nf = mk(10)\n"
     "xs = tuple(1, 2)\nxs.[~> f]", (111, 112)),
    ("fib = (n, recur) => { print('in worker')\n if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
     "xs = [5, 10]\nxs.[~~ fib]", [5, 55]),
    # Structs in containers make the trip both ways, with their methods.
    (STRUCTS + "f = (ps, recur) => { print('in worker')\n [ps[0].x + ps[1].y, tuple(ps[1])] }\n"
     "xs = [[P(1, 2), P(3, 4)], [P(5, 6), P(7, 8)]]\nr = xs.[~~ f]\n[r[0][0], r[1][1][0].x]", [5, 7]),
    ("struct Q {\n  v\n  twice(self) => { self.v * 2 }\n}\nf = (q) => { print('in worker')\n q.twice() }\n"
     "xs = [Q(1), Q(5)]\nxs.[~> f]", [2, 10]),
    # A type only the function names, whose method makes another instance.
    ("struct W {\n  a\n  next(self) => { W(self.a + 1) }\n}\nf = (x) => { print('in worker')\n W(x).next().a }\n"
     "xs = [1, 2]\nxs.[~> f]", [2, 3]),
])
def test_process_mode_computes_in_the_workers(worker_bin, program, expected):
    out, err = run_apart(worker_bin, program)
    # The result equals the thread-mode one; what the elements printed went
    # to the workers' standard error, not to this process's output, and did
    # not disturb the replies.
    assert eval(out) == expected == pipeline("thread").execute(program.replace("print('in worker')\n", ""))
    assert "in worker" not in out and err.count("in worker") >= len(expected)


SHAPES = "union Shape {\n  Circle(r: int)\n  Rect(w: int, h: int)\n  Empty\n}\n"


@pytest.mark.parametrize("program", [
    # An element handed back as it came, once through a global too.
    STRUCTS + "g = P(1, 2)\nf = (s) => { print('in worker')\n s }\nstr([g, g].[~> f])",
    STRUCTS + "f = (s) => { print('in worker')\n [s, P(s.y, s)] }\nstr([P(1, 2), P(3, 4)].[~> f])",
    # Instances in instances, lists, dicts and tuples; union variants.
    STRUCTS + "f = (s) => { print('in worker')\n P(P(s, [P(s, 0)]), {'k': tuple(P(0, s))}) }\nstr([1, 2].[~> f])",
    SHAPES + "f = (s) => { print('in worker')\n [Shape.Rect(s, s + 1), Shape.Empty] }\nstr([1, 2].[~> f])",
    SHAPES + "f = (s) => { print('in worker')\n s }\nstr([Shape.Circle(2), Shape.Empty].[~> f])",
])
def test_instances_come_back_from_the_workers_as_sequential_mode_gives_them(worker_bin, program):
    out, err = run_apart(worker_bin, program)
    *printed, result, _ = out.split("\n")
    assert eval(result) == pipeline("sequential").execute(program.replace("print('in worker')\n", ""))
    # Struct instances are computed in the workers; union variants have no
    # frozen form, so those batches run here.
    assert (printed == [] and err.count("in worker") == 2) == (SHAPES not in program)


def test_what_has_no_frozen_form_or_fails_runs_here_and_only_that_element(worker_bin):
    # A function, an int past 64 bits and a complex have no frozen form:
    # those elements run again here (their print reaches this output), the
    # others keep the workers' results. Those elements may run at once on
    # the pool's threads: each prints one piece, which no other splits.
    program = ("f = (s) => { print(f'ran {s};')\n if s == 2 { (x) => { x + s } } elif s == 3 { 2 ** 70 }"
               " elif s == 4 { 1j * s } else { s } }\nrs = [1, 2, 3, 4, 5].[~> f]\n[rs[0], rs[1](10), rs[2], rs[3], rs[4]]")
    out, err = run_apart(worker_bin, program)
    *printed, result, _ = out.split("\n")
    assert eval(result) == [1, 12, 2**70, 4j, 5]
    assert sorted(int(x) for x in re.findall(r"\d+", "".join(printed))) == [2, 3, 4] and err.count("ran") == 5
    # An element that raises: sequential mode's error and text.
    failing = "f = (x) => { if x > 2 { raise ValueError('big') }\n x }\n[1, 2, 3, 4].[~> f]"
    expected = outcome("sequential", failing)
    p = pipeline("process")
    assert outcome_of(p, failing) == expected == ("RuntimeError", "RuntimeError: ValueError: big")


def test_process_mode_ships_the_newest_of_a_type_declared_again(worker_bin):
    # The third Q takes the first one's slot while the second one still has
    # an instance: the workers must know the third as Q.
    p = pipeline("process")
    p.execute("struct Q { v\n f(self) => { 1 } }\n0")
    p.execute("struct Q { v\n f(self) => { 2 } }\nkeep = Q(0)\n0")
    source = "struct Q { v\n f(self) => { print('in worker')\n self.v + 30 } }\ng = (q) => { q.f() }\n[Q(1), Q(2)].[~> g]"
    assert p.execute(source) == [31, 32]
    assert p.execute("keep.f()") == 2


def test_many_large_replies_finish(worker_bin):
    program = "f = (x) => { if x == 9999 { print('last in worker') }\n 'ab' * 512 }\nrange(10000).[~> f]"
    out, err = run_apart(worker_bin, program)
    assert eval(out) == ["ab" * 512] * 10000 and "last in worker" in err


def test_a_killed_worker_is_respawned_and_nothing_is_left(worker_bin):
    import os
    import signal
    fds, before = open_fds(), children()
    p = pipeline("process")
    source = "f = (x) => { x * 3 }\nxs = [1, 2, 3, 4]\nxs.[~> f]"
    assert p.execute(source) == [3, 6, 9, 12]
    workers = children() - before
    assert len(workers) == 2
    victim = sorted(workers)[0]
    os.kill(victim, signal.SIGKILL)
    # The batch that meets the dead worker runs its elements here, and the
    # slot gets a new worker; the dead one is reaped.
    assert p.execute(source) == [3, 6, 9, 12]
    assert p.execute(source) == [3, 6, 9, 12]
    now = children() - before
    assert len(now) == 2 and victim not in now and victim not in children()
    del p
    assert children() - before == set()
    assert open_fds() == fds


def test_the_worker_bounds_the_requests_it_reads():
    from pathlib import Path
    # A request frame may announce up to 4 GiB: the worker answers one over
    # the message bound with an error reply without allocating it, skips its
    # bytes and stays in step; junk that announces a huge frame costs no
    # memory (the address space is limited in the child).
    import os
    import struct
    import subprocess
    import sys
    limit = 1500 * 2**20
    launcher = ("import resource, sys\n"
                f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
                "from brisel.__main__ import main\nsys.argv = ['brisel', 'worker']\nsys.exit(main())\n")
    native = (Path(__file__).resolve().parent.parent / "python" / "brisel" / ".native-build").read_text().strip()
    if native == "Asan":
        pytest.skip("the sanitizer runtime reserves more address space than the limit allows")
    over = (64 << 20) + 1
    ping = bytes([2])
    stream = struct.pack("<I", over) + bytes(over) + struct.pack("<I", len(ping)) + ping
    run = subprocess.run([sys.executable, "-c", launcher], input=stream, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    replies, rest = [], run.stdout
    while rest:
        n = struct.unpack("<I", rest[:4])[0]
        replies.append(rest[4:4 + n])
        rest = rest[4 + n:]
    assert len(replies) == 2 and b"the request is too large (67108865 bytes" in replies[0]
    assert replies[1] == bytes([2])  # Pong
    junk = subprocess.run([sys.executable, "-c", launcher], input=b"\xff\xff\xff\xff", capture_output=True,
                          timeout=60)
    assert junk.returncode == 1 and b"the request is too large" in junk.stdout, junk.stderr[-2000:]
    cut = subprocess.run([sys.executable, "-c", launcher], input=struct.pack("<I", 60 << 20) + b"abc",
                         capture_output=True, timeout=60)
    assert cut.returncode == 1 and b"the input ended inside the request" in cut.stdout, cut.stderr[-2000:]


@pytest.mark.parametrize("limit_mb", [150, 400])
def test_a_broadcast_under_an_address_space_limit_runs_on_the_threads_it_can_have(limit_mb):
    # Pool threads that cannot be created (each wants a 64 MiB stack) ended
    # the process in the pool library; the broadcast now runs on fewer
    # threads, or on the caller's alone. At 400 MiB the count left room for a
    # thread whose heap arena then could not be had, now and then.
    import subprocess
    import sys
    from pathlib import Path
    if (Path(__file__).resolve().parent.parent / "python" / "brisel" / ".native-build").read_text().strip() == "Asan":
        pytest.skip("the sanitizer runtime reserves more address space than the limit allows")
    child = ("import resource\nimport brisel._kiln as kiln\np = kiln.Pipeline()\np.globals()\n"
             "p.set_nd_mode('thread')\n"
             f"resource.setrlimit(resource.RLIMIT_AS, ({limit_mb} << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
             "print(p.execute('f = (x) => { x * 2 }\\nsum(range(2000).[~> f])'))\nprint(p.execute('1 + 1'))\n")
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["3998000", "2"]
    # A pool held to fewer threads reports nothing on the program's stderr.
    assert run.stderr == ""


NUMBER_LOOP = "f = (n) => { i = 0\\nwhile i >= 0 { i = i + 1 }\\ni }"
LIST_LOOP = "f = (n) => { ys = [n]\\nwhile len(ys) > 0 { ys[0] = ys[0] + 1 }\\nys[0] }"


@pytest.mark.parametrize("mode, function", [("thread", NUMBER_LOOP), ("process", NUMBER_LOOP), ("thread", LIST_LOOP)])
def test_ctrl_c_stops_a_broadcast_while_its_elements_run(mode, function, tmp_path):
    # Ctrl-C reaches the main thread, which waits for the pool or the
    # workers, or runs the elements itself (list work, in order): every
    # element, running or not begun, stops (a worker at work is ended), the
    # broadcast ends with KeyboardInterrupt, and the pipeline runs on
    # afterwards.
    import os
    import signal
    import subprocess
    import sys
    launcher = tmp_path / "brisel"
    launcher.write_text(LAUNCHER.format(python=sys.executable))
    launcher.chmod(0o700)
    child = (
        "import brisel._kiln as k, sys\n"
        f"p = k.Pipeline(); p.globals(); p.set_nd_mode({mode!r})\n"
        "p.execute('xs = [1]\\nxs.[~> ((x) => { x })]')\n"  # the workers are up
        "print('ready', flush=True)\n"
        "try:\n"
        f"    p.execute('{function}\\nxs = [1, 2, 3, 4, 5, 6, 7, 8]\\nxs.[~> f]')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', p.execute('xs = [1, 2]\\nxs.[~> ((x) => { x * 3 })]'), flush=True)\n")
    env = dict(os.environ, BRISEL_WORKER_BIN=str(launcher))
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert (proc.returncode, out) == (0, "interrupted [3, 6]\n")


# ---- the mode a program asks for ----------------------------------------------


def test_a_programs_pragma_chooses_the_mode_of_the_broadcasts_after_it():
    p = kiln.Pipeline()
    p.set_global("threading", threading)
    p.set_global("time", time)
    # The pragma in `switch` applies when it runs, not where it is compiled;
    # the directive and the mode are compared lower-cased.
    before, mid, during, after = p.execute(
        "ident = (x) => {\n  time.sleep(0.01)\n  threading.get_ident()\n}\n"
        "xs = [0, 1, 2, 3, 4, 5, 6, 7]\n"
        'switch = () => { pragma("ND_MODE", "Thread") }\n'
        "before = xs.[~> ident]\n"
        "mid = xs.[~> ident]\n"
        "switch()\n"
        "during = xs.[~> ident]\n"
        'pragma("nd_mode", ND.sequential)\n'
        "[before, mid, during, xs.[~> ident]]\n")
    main = threading.get_ident()
    assert before == mid == after == [main] * 8
    assert len(set(during)) > 1 and main not in during
    # The mode stays with the pipeline's host, and set_nd_mode still sets it.
    assert main not in p.execute('pragma("nd_mode", "thread")\nxs.[~> ident]')
    assert main not in p.execute("xs.[~> ident]")
    p.set_nd_mode("sequential")
    assert p.execute("xs.[~> ident]") == [main] * 8


def test_a_refused_pragma_value_fails_as_the_pragma_context_refuses_it():
    p = kiln.Pipeline()
    with pytest.raises(RuntimeError, match="^BriselPragmaError: Pragma 'nd_workers' requires an integer"):
        p.execute('pragma("nd_workers")\n1')
    # nd_batch_size is checked and changes nothing a program can see.
    assert p.execute('pragma("nd_batch_size", 4)\nf = (x) => { x + 1 }\n[1, 2].[~> f]') == [2, 3]


def test_a_programs_pragma_asks_for_process_mode_and_its_worker_count(fake_worker):
    p = kiln.Pipeline()
    replies = p.execute('pragma("nd_mode", ND.process)\npragma("nd_workers", 3)\n'
                        "f = (x) => { x }\n[1, 2, 3, 4, 5, 6].[~> f]")
    pids = {r.split(":")[0] for r in replies}
    assert len(pids) == 3  # the fixture's affinity would give two
    # A pool of another size is replaced at the next process-mode broadcast.
    again = {r.split(":")[0] for r in p.execute('pragma("nd_workers", 1)\n[1, 2].[~> f]')}
    assert len(again) == 1 and not again & pids


# ---- elements without the interpreter lock -------------------------------------
#
# A `~>` function whose code uses numbers, struct instances it makes, calls
# of such functions and globals holding numbers or functions runs each
# number element without the lock; where its run leaves what it can do alone
# (a big integer, an operand that is no number, a name its type does not
# have, a failure), the element runs again the ordinary way. Every mode
# gives sequential mode's outcome.


WALKER = ("struct Walker {\n a\n b\n step(self, k) => { Walker(self.b, (self.a + k * self.b) % 1000003) }\n}\n"
          "scale = 3\nhalf = (x) => { x / 2 }\n")


def outcome(mode, source, **globals_):
    p = pipeline(mode)
    for name, value in globals_.items():
        p.set_global(name, value)
    return outcome_of(p, source)


def outcome_of(p, source):
    try:
        # The text tells 1 from 1.0 and True, and shows a nan as itself.
        return "ok", repr(p.execute(source))
    except Exception as e:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(e).__name__, str(e).split("\n")[0]


ND_CASES = [
    # Integer and float loops, branches, blocks and range loops.
    "f = (n) => { s = 0\n i = 0\n while i < n { s = (s + i * 7) % 1000003\n i = i + 1 }\n s }\n"
    "[0, 1, 1000, 5000].[~> f]",
    "f = (x) => { y = 0.5\n for i in range(200) { y = y * 1.0001 + x / (i + 1.5) }\n y }\n[1, 2.5, -3.0, True].[~> f]",
    "f = (x) => { if x > 1 and x != 3 or x == -1 { -x } else { x // 2 } }\n[1, 2, 3, -1, 7.5, 4].[~> f]",
    "f = (x) => { a = x\n b = a\n a = a + 1\n b * 10 + a }\ntuple(1, 2).[~> f]",
    "f = (x) => { t = x\n for i in range(3) { t = t ^ i | 4 & x }\n t >> 1 }\n[5, 9].[~> f]",
    # Past the Int range: the big integer of the ordinary run.
    "f = (x) => { p = 1\n for i in range(x) { p = p * 3 }\n p }\n[5, 60, 100].[~> f]",
    "f = (x) => { x * 1000000000000 }\n[1, 70368744177663].[~> f]",
    # Failures: the first failing element in order.
    "f = (x) => { 10 / (x - 2) }\n[1, 2, 3, 2].[~> f]",
    "f = (x) => { x % 0 }\n[1].[~> f]",
    "f = (x) => { x * 2 }\n[1, None, 3].[~> f]",
    # Elements that are no numbers, and functions no run without the lock takes.
    'f = (x) => { x * 2 }\n[1, "ab", [1, 2], tuple(3, 4), 2.5].[~> f]',
    "base = 10\nf = (x) => { x + base }\n[1, 2].[~> f]",
    "struct P { x }\nf = (x) => { P(x * 2) }\nps = [1, 2, 3].[~> f]\nps.[~> ((p) => { p.x })]",
    "f = (x) => { py(x) + 1 }\n[1, 2, 3].[~> f]",
    "f = (x) => { if x > 2 { raise ValueError(\"big\") }\n x }\n[1, 2, 3, 4].[~> f]",
    "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n[5, 10].[~~ fib]",
    # Struct elements: made, read, written, their methods called, other
    # functions called, module globals read; results that are instances.
    WALKER + "work = (seed) => { w = Walker(seed, seed + 1)\n for i in range(300) { w = w.step(i) }\n w.a }\n"
    "[1, 2, 3, 4].[~> work]",
    WALKER + "work = (seed) => { w = Walker(seed, 2)\n w.a = w.a * scale\n w.b = half(w.a)\n w }\n"
    "[1, 2, 3].[~> work]",
    WALKER + "work = (seed) => { inner = Walker(seed, seed)\n Walker(inner, Walker(inner, 0.5)) }\n"
    "rs = [1, 2].[~> work]\n[rs, rs[0].a is rs[0].b.a]",
    "struct W { a\n b }\nwork = (s) => { x = W(s, s)\n W(x, x) }\nrs = [1].[~> work]\n[rs, rs[0].a is rs[0].b]",
    "fact = (n) => { if n < 2 { 1 } else { n * fact(n - 1) } }\nf = (x) => { fact(x) }\n[3, 10, 20, 30].[~> f]",
    # Enough instances for the run's heap to be collected while a chain of
    # them stays reachable.
    "struct Node { v\n next }\n"
    "f = (n) => { head = Node(0, 0)\n for i in range(n) { head = Node(i, head) }\n"
    " g = head\n for i in range(12000) { g = Node(i, head.next) }\n"
    " s = 0\n for i in range(n) { s = s + head.v\n head = head.next }\n s + g.v }\n[40, 60].[~> f]",
    "deep = (n) => { if n == 0 { 0 } else { 1 + deep(n - 1) } }\nf = (x) => { deep(x) }\n[10, 5000].[~> f]",
    # What the run cannot do alone: a cycle in a result, a missing field or
    # method, a field holding a function, a text, a Python function, a
    # typed field, an initialiser, a global that is no number or function.
    WALKER + "work = (seed) => { w = Walker(seed, 0)\n w.b = w\n w }\nrs = [1].[~> work]\nrs[0].b.b.a",
    WALKER + "work = (seed) => { w = Walker(seed, 0)\n w.c }\n[1, 2].[~> work]",
    WALKER + "work = (seed) => { w = Walker(seed, 0)\n w.c = 3\n 0 }\n[1, 2].[~> work]",
    WALKER + "work = (seed) => { w = Walker(seed, 0)\n w.jump(3) }\n[1, 2].[~> work]",
    WALKER + "work = (seed) => { w = Walker(half, 0)\n w.a(seed) }\n[1, 2].[~> work]",
    WALKER + "work = (seed) => { Walker(seed) }\n[1, 2].[~> work]",
    WALKER + "work = (seed) => { w = Walker(seed, 1)\n w.step(py(seed)) }\n[1, 2].[~> work]",
    "struct T { a: Int\n b }\nwork = (seed) => { T(seed, 1).a }\n[1, 2.5].[~> work]",
    "struct S { a\n init(self) => { self.a = self.a * 2 } }\nwork = (seed) => { S(seed).a }\n[1, 2].[~> work]",
    "names = [1, 2]\nwork = (seed) => { names[0] + seed }\n[1, 2].[~> work]",
    # Failures inside a method: a zero divisor, a raise.
    WALKER + "work = (seed) => { w = Walker(seed, 0)\n w.a / w.b }\n[1, 2].[~> work]",
    "struct C { n\n check(self) => { if self.n > 1 { raise ValueError(\"too big\") }\n self.n } }\n"
    "work = (seed) => { C(seed).check() }\n[1, 2, 3].[~> work]",
    WALKER + "work = (seed) => { w = Walker(seed, 1)\n w.a + w.b + scale }\n[1, None].[~> work]",
    # Lists and tuples of module names, read under the lock (a tuple
    # without it): items at either end, lengths, and items or indexes the
    # run leaves for the ordinary run (no number, past the end, no int).
    "table = [3, 5.5, -7, 11]\nwork = (seed) => { s = 0\n for j in range(40) { s = s + table[(j + seed) % len(table)] * j }\n"
    " s + table[-1] }\n[1, 2, 3].[~> work]",
    "table = tuple(2, 4.5, 6)\nwork = (seed) => { s = 0\n for i in range(300) { s = s + table[i % len(table)] }\n s * seed }\n"
    "[1, 2].[~> work]",
    'table = [1, "two", True, None, 70368744177663 * 4]\nwork = (i) => { table[i] }\n[0, 1, 2, 3, 4, -5].[~> work]',
    "table = [1, 2]\nwork = (i) => { table[i] * 10 }\n[0, 1, 2, -3].[~> work]",
    "table = [1, 2]\nwork = (i) => { table[i] }\n[0, 1.5, True].[~> work]",
    "table = [[1, 2], [3]]\nwork = (i) => { len(table[i]) }\n[0, 1].[~> work]",
    # A list an element run the ordinary way (an int past the Int range)
    # changes, first in order: the elements that read it see the change.
    # One it changes and changes back: they see it as it was.
    "table = [1, 2]\nwork = (x) => { if x > 1000 { table.append(7)\n return 0 }\n len(table) * 10 + table[-1] }\n"
    "rs = [70368744177663 * 4, 1, 2].[~> work]\n[rs, table]",
    "table = [1, 2]\nset0 = (v) => { table[0] = v\n 0 }\nwork = (x) => { if x > 1000 { return set0(5) }\n table[0] }\n"
    "[70368744177663 * 4, 1, 2].[~> work]",
    "table = [1, 2]\nwork = (x) => { if x > 1000 { table.append(7)\n table.pop()\n return 0 }\n len(table) }\n"
    "[70368744177663 * 4, 1, 2].[~> work]",
    # Builtins on numbers: answered in place, or called under the lock, or
    # left for the ordinary run (a failure, an answer that is no number).
    "work = (x) => { abs(x) + abs(-x) + abs(x - 0.25) }\n[3, -4, 2.5, 70368744177663].[~> work]",
    "work = (x) => { abs(x) }\n[-70368744177664, True, -0.0].[~> work]",
    "work = (x) => { min(x, 1) }\n[1, 1.0, 0, 3.5, True].[~> work]",
    "work = (x) => { max(x, 1) }\n[1, 1.0, 0, 3.5, True].[~> work]",
    "work = (x) => { min(1.0, x, 1) + max(x, 2, 1.5) }\n[1, 1.0, 0, 3.5].[~> work]",
    "nan = float(\"nan\")\nwork = (x) => { min(x, nan) }\n[1, 2.0].[~> work]",
    "nan = float(\"nan\")\nwork = (x) => { max(nan, x) }\n[1, 2.0].[~> work]",
    "work = (x) => { int(x) + float(x) + round(x) + round(x * 1.37, 1) }\n[3, 2.5, -3.5, True].[~> work]",
    "work = (x) => { float(x) }\n[3, 2.5, True].[~> work]",
    "work = (x) => { int(x) }\n[1.0e300, 2.0].[~> work]",
    "nan = float(\"nan\")\nwork = (x) => { int(x * nan) }\n[1.0, 2.0].[~> work]",
    "work = (x) => { min(x) }\n[1, 2].[~> work]",
    "work = (x) => { round(x, 1.5) }\n[1, 2].[~> work]",
    "work = (x) => { bool(x) }\n[0, 1, 0.0].[~> work]",
    # A program's own binding of a builtin's name is what the name gives.
    "abs = (x) => { x + 100 }\nwork = (x) => { abs(x) }\n[1, -2].[~> work]",
    "min = max\nwork = (x) => { min(x, 5) }\n[1, 9].[~> work]",
]


@pytest.mark.parametrize("source", ND_CASES)
def test_every_mode_gives_sequential_modes_outcome(source):
    py = lambda x: x * 100  # noqa: E731
    expected = outcome("sequential", source, py=py)
    for mode in ("thread", "process"):
        assert outcome(mode, source, py=py) == expected, mode


def test_many_broadcasts_run_and_release_everything():
    # 10,000 broadcasts of 64 elements: numbers and struct instances
    # without the lock, and now and then elements that leave the set, fail
    # or run under the lock, some of them beside elements without it.
    p = pipeline("thread")
    p.set_global("xs", list(range(64)))
    p.set_global("mixed", [i if i % 3 else str(i) for i in range(64)])
    total = p.execute(
        "f = (x) => { s = 0\n for i in range(x) { s = s + i * x }\n s }\n"
        "g = (x) => { x + base }\nbase = 1\n"
        "h = (x) => { if x == 63 { 70368744177663 * 3 } else { 1 / (x - 7) } }\n"
        "twice = (x) => { x * 2 }\n"
        "struct P { a\n b\n next(self) => { P(self.b, self.a + self.b) } }\n"
        "walk = (x) => { p = P(x, 1)\n for i in range(x) { p = p.next() }\n p }\n"
        "total = 0\nfailed = 0\n"
        "for k in range(10000) {\n"
        "  if k % 1000 == 1 { total = total + xs.[~> g][63] }\n"
        "  else { if k % 1000 == 2 { try { xs.[~> h] } except { e: RuntimeError => { failed = failed + 1 } } }\n"
        "  else { if k % 1000 == 3 { total = total + len(mixed.[~> twice][63]) }\n"
        "  else { if k % 100 == 4 { total = total + xs.[~> walk][3].a }\n"
        "  else { total = total + xs.[~> f][63] } } } }\n"
        "}\n[total, failed]")
    # Instances made without the lock, 64 to a broadcast, results among
    # them: walk(3) ends at P(5, 8).
    f63 = sum(i * 63 for i in range(63))
    assert total == [f63 * 9870 + 64 * 10 + 4 * 10 + 5 * 100, 10]


def test_many_broadcasts_read_a_shared_list_under_the_lock():
    # Elements without the lock take it for the list's items, its length
    # and the builtins they call, beside elements (ints past the Int range)
    # that run under it all through and read the same list.
    p = pipeline("thread")
    table = [i * 3 - 50 for i in range(64)]
    mixed = [i if i % 4 else 2**50 + i for i in range(64)]
    p.set_global("table", table)
    p.set_global("mixed", mixed)
    total = p.execute(
        "f = (x) => { if x > 1000 { return table[x % 64] }\n"
        " s = 0\n for i in range(x) { s = s + abs(table[(i + x) % len(table)]) }\n round(s / 2) }\n"
        "total = 0\n"
        "for k in range(2000) { for r in mixed.[~> f] { total = total + r } }\n"
        "total")

    def f(x):
        if x > 1000:
            return table[x % 64]
        return round(sum(abs(table[(i + x) % 64]) for i in range(x)) / 2)

    assert total == 2000 * sum(f(x) for x in mixed)


# A struct type called as a Python function on a pool thread makes faces of
# the element's instances in the registry the call forks; the faces move to
# the caller's registry with their instances. They must give their counts up
# when they die, and leave nothing that the registry's end reads.
FACES = ("struct Walker {\n a\n b\n}\n"
         "work = (seed) => { inner = Walker(py(seed), [seed][0])\n Walker(inner, Walker(inner, 0.5)) }\n")


@pytest.mark.parametrize("mode", ["thread", "process"])
@pytest.mark.parametrize("inner, first", [
    ("Walker(py(seed), [seed][0])", 100),
    # An instance shared in the result: the element runs under the lock.
    ("Walker(seed, seed)", 1),
])
def test_faces_made_on_pool_threads_give_their_counts_up_when_they_die(mode, inner, first):
    import gc
    p = pipeline(mode)
    p.set_global("py", lambda x: x * 100)
    p.execute(FACES.replace("Walker(py(seed), [seed][0])", inner) + "0")
    gc.collect()
    before = kiln._debug_live_counts()[4]
    rs = p.execute("range(64).[~> work]")
    # The faces the element's instances had are gone: each result still
    # reads its own.
    assert [(r.a.a, r.b.a.a, r.b.b) for r in rs] == [(i * first, i * first, 0.5) for i in range(64)]
    del rs
    gc.collect()
    assert kiln._debug_live_counts()[4] == before


def test_results_read_after_their_pipeline_ended_keep_their_own_instances():
    # The pipeline's end detaches the faces its registry still names: one
    # named after it died could be another result's live face by then.
    import subprocess
    import sys
    code = ("import brisel._kiln as kiln\n"
            "src = %r\n"
            "def outcome(mode, inner):\n"
            "    p = kiln.Pipeline()\n    p.globals()\n    p.set_nd_mode(mode)\n"
            "    p.set_global('py', lambda x: x * 100)\n"
            "    return p.execute(src.replace('Walker(py(seed), [seed][0])', inner))\n"
            "for k in range(8):\n"
            "    for mode in ('thread', 'process'):\n"
            "        for inner, first in (('Walker(seed, seed)', 1), ('Walker(py(seed), [seed][0])', 100)):\n"
            "            rs = outcome(mode, inner)\n"
            "            got = [(r.a.a, r.b.a.a, r.b.b) for r in rs]\n"
            "            assert got == [(i * first, i * first, 0.5) for i in range(len(rs))], (mode, inner, got)\n"
            "print('ok')\n" % (FACES + "range(6).[~> work]"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "ok\n")
