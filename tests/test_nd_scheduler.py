"""The ND scheduler, its recursion handles, futures and states, and ND
declarations bound to a context."""

import os
import threading
import types
from concurrent.futures import Future

import pytest

import brisel._kiln as kiln
import brisel.nd
from brisel._kiln import NDFuture, NDRecur, NDScheduler, NDState


def fib(n, recur):
    return n if n < 2 else recur(n - 1) + recur(n - 2)


def fresh(n, recur):
    """A new list per call: a memo hit gives back the very object stored."""
    return [n]


# ---- NDScheduler ---------------------------------------------------------------------


def test_a_new_scheduler_and_its_repr():
    s = NDScheduler()
    workers = os.cpu_count() or 4
    assert (s.n_workers, s.mode, s.memoize_enabled) == (workers, "sequential", False)
    assert repr(s) == f"NDScheduler(workers={workers}, mode='sequential')"
    m = NDScheduler(n_workers=3, memoize_enabled=True)
    assert repr(m) == "NDScheduler(workers=3, mode='sequential', cache=0)"
    m.execute_sync(1, fresh)
    assert repr(m).endswith("cache=1)")
    m.clear_cache()
    assert repr(m).endswith("cache=0)")


@pytest.mark.parametrize("args, error", [((-1,), OverflowError), (("2",), TypeError), ((1, 5), TypeError)])
def test_constructor_arguments_are_checked(args, error):
    with pytest.raises(error):
        NDScheduler(*args)


def test_recursion_through_the_handle():
    s = NDScheduler(2)
    assert s.execute_sync(15, fib) == 610 and s.execute_thread(15, fib) == 610
    seen = []

    def probe(n, recur):
        seen.append((repr(recur), threading.current_thread()))
        return recur(n - 1) if n else 0

    s.execute_thread(1, probe)
    # The handle's calls follow the scheduler's own mode.
    here = threading.current_thread()
    assert seen == [("NDRecur(mode='thread')", here), ("NDRecur(mode='sequential')", here)]
    seen.clear()
    s.execute_sync(0, probe)
    assert seen[0][0] == "NDRecur(mode='sequential')"


def test_the_memo_keys_by_the_seed_value():
    # hash(-1) == hash(-2), and str([1]) == "[1]": neither pair may share.
    s = NDScheduler(1, "sequential", True)
    first = s.execute_sync(10, fresh)
    assert s.execute_sync(10, fresh) is first
    assert s.execute_sync(-1, fresh) == [-1] and s.execute_sync(-2, fresh) == [-2]
    assert s.execute_sync("[1]", fresh) == ["[1]"]
    listed = s.execute_sync([1], fresh)
    assert listed == [[1]] and s.execute_sync([1], fresh) is not listed  # unhashable: not memoized
    calls = []
    s = NDScheduler(1, "sequential", True)
    s.execute_sync(30, lambda n, r: calls.append(n) or (n if n < 2 else r(n - 1) + r(n - 2)))
    assert sorted(calls) == list(range(31))  # inner calls fill the memo too


def test_an_unhashable_seed_whose_str_raises_still_runs():
    class Odd(list):
        def __str__(self):
            raise ValueError("no str")

    for memoize in (False, True):
        assert NDScheduler(1, "sequential", memoize).execute_sync(Odd(), lambda v, r: "ran") == "ran"


def test_a_failing_lambda_leaves_the_memo_alone():
    s = NDScheduler(1, "sequential", True)
    err = ValueError("boom")

    def bad(n, recur):
        raise err

    with pytest.raises(ValueError) as e:
        s.execute_sync(1, bad)
    assert e.value is err and repr(s).endswith("cache=0)")


def test_the_301st_nested_call_is_refused_and_the_depth_comes_back():
    s = NDScheduler(1)
    assert s.execute_sync(300, lambda n, r: r(n - 1) if n else 0) == 0
    with pytest.raises(RecursionError, match="^maximum ND recursion depth exceeded$"):
        s.execute_sync(301, lambda n, r: r(n - 1) if n else 0)
    assert s.execute_sync(300, lambda n, r: r(n - 1) if n else 0) == 0


def test_modes():
    s = NDScheduler(1, "fast")
    assert s.mode == "fast" and s.submit_recursive(3, fib) == 2
    for bad in ("fast", "Thread"):
        with pytest.raises(ValueError) as e:
            s.set_mode(bad)
        assert str(e.value) == f"Invalid mode: {bad}. Use 'sequential', 'thread', or 'process'"
    with pytest.raises(TypeError):
        s.set_mode(1)
    assert s.mode == "fast"
    s.set_mode("thread")
    assert s.mode == "thread"
    assert s.submit_recursive(0, lambda v, r: repr(r)) == "NDRecur(mode='thread')"


def test_the_scheduler_is_bound_to_its_thread():
    s = NDScheduler(1)
    raised = []

    def use():
        for call in (lambda: s.mode, lambda: s.execute_sync(1, fresh), lambda: repr(s)):
            try:
                call()
            except BaseException as e:  # the binding layer's panic
                raised.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert raised == ["_kiln::nd::scheduler::NDScheduler is unsendable, but sent to another thread"] * 3


class FakePool:
    """A ProcessPoolExecutor that runs nothing: it records what it was given."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.submitted = kwargs, []
        FakePool.made.append(self)

    def submit(self, fn, *args):
        self.submitted.append((fn, *args))
        done = Future()
        if args[0] == "fail":
            done.set_exception(RuntimeError("worker failed"))
        else:
            done.set_result(("from worker", args[0]))
        return done

    def shutdown(self, wait):
        self.shut = wait


@pytest.fixture
def fake_pool(monkeypatch):
    import concurrent.futures
    FakePool.made = []
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", FakePool)
    return FakePool.made


class Shadowing:
    """A lambda whose context shadows a builtin callable."""
    registry = types.SimpleNamespace(ctx=types.SimpleNamespace(has_shadowed_builtin_callable=lambda: True))

    def __call__(self, v, recur):
        return f"ran {v}"


def test_process_mode_hands_the_top_call_to_the_pool(fake_pool):
    s = NDScheduler(2, "sequential", True)
    assert s.execute_process(12, fib) == ("from worker", 12)
    assert s.execute_process(13, fib) == ("from worker", 13)
    [pool] = fake_pool
    assert pool.kwargs["max_workers"] == 2 and pool.kwargs["initializer"] is brisel.nd._worker_init
    assert pool.kwargs["mp_context"].get_start_method() == "spawn"
    assert pool.submitted == [(brisel.nd._worker_execute_simple, 12, fib), (brisel.nd._worker_execute_simple, 13, fib)]
    assert repr(s).endswith("cache=0)")  # the pool road neither reads nor fills the memo
    # The worker's call fails: the same computation runs in process.
    assert s.execute_process("fail", lambda v, r: repr(r)) == "NDRecur(mode='thread')"
    # Seeds that cannot be pickled and shadowed builtins run in process.
    assert s.execute_process((i for i in ()), lambda g, r: "in process") == "in process"
    assert s.execute_process(4, Shadowing()) == "ran 4"
    assert len(pool.submitted) == 3
    del s
    assert pool.shut is True


def test_a_pool_that_cannot_be_built_is_never_tried_again(fake_pool, monkeypatch):
    s = NDScheduler(1)
    monkeypatch.delattr(brisel.nd, "_worker_init")
    assert s.execute_process(10, fib) == 55
    monkeypatch.undo()
    import concurrent.futures
    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", FakePool)
    s.set_mode("process")
    assert s.execute_process(10, fib) == 55 and fake_pool == []
    t = NDScheduler(1)
    t.set_mode("process")  # builds the pool at once
    assert len(fake_pool) == 1


def worker_fib(n, recur):
    return (os.getpid(), n if n < 2 else recur(n - 1)[1] + recur(n - 2)[1])


def test_process_mode_runs_the_top_call_in_a_worker_process():
    s = NDScheduler(1)
    s.set_mode("process")
    pid, result = s.execute_process(12, worker_fib)
    assert result == 144 and pid != os.getpid()
    # A lambda cannot be pickled: the call runs again in process.
    assert s.execute_process(5, lambda n, r: n * 2) == 10


# ---- NDRecur and build_nd --------------------------------------------------------------


def test_ndrecur_calls_its_schedulers_submit_recursive():
    calls = []
    sched = types.SimpleNamespace(submit_recursive=lambda *a: calls.append(a) or "r")
    parent = object()
    assert NDRecur(sched, fresh)(5) == "r" and NDRecur(sched, fresh, parent)(value=6) == "r"
    assert calls == [(5, fresh, None), (6, fresh, parent)]
    assert repr(NDRecur(sched, fresh)) == "NDRecur(mode='sequential')"
    assert repr(NDRecur(sched, fresh, None, "thread")) == "NDRecur(mode='thread')"
    with pytest.raises(TypeError):
        NDRecur(sched, fresh, None, 3)


def test_build_nd():
    a, b = kiln.build_nd(), kiln.build_nd()
    assert a is not b and type(a) is kiln.FrozenNamespace
    assert (a.sequential, a.thread, a.process) == ("sequential", "thread", "process") == (b.sequential, b.thread, b.process)


# ---- NDState and NDFuture ---------------------------------------------------------------


def test_states():
    P, R, C, F = NDState.PENDING, NDState.RUNNING, NDState.COMPLETED, NDState.FAILED
    assert (C == 2, R == True, P == 0, F != P, P == "PENDING", C == 2.0) == (True,) * 4 + (False, False)
    assert int(F) == 3 and repr(R) == "NDState.RUNNING" and C == NDState.COMPLETED
    with pytest.raises(TypeError):
        P < R
    with pytest.raises(TypeError):
        hash(P)
    with pytest.raises(TypeError):
        NDState()


def test_a_new_future():
    f = NDFuture()
    assert f.state is NDState.PENDING and repr(f) == "NDFuture(PENDING)"
    assert (f.value, f.exception, f.task, f.py_future) == (None,) * 4
    assert f.dependencies == [] and f.dependents == [] and f.dependencies is not f.dependents
    assert f.is_ready() and not f.is_done()
    deps = []
    g = NDFuture(task=None, dependencies=deps)
    assert g.dependencies is deps and g.task is None
    with pytest.raises(TypeError):
        NDFuture(dependencies=(1,))
    for field in ("value", "task", "py_future"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(g, field)


def test_results_and_exceptions():
    f = NDFuture()
    f.set_result("a")
    assert f.result() == "a" and f.state is NDState.COMPLETED and repr(f) == "NDFuture(COMPLETED, value='a')"
    f.set_running()
    assert f.value == "a" and f.state is NDState.RUNNING
    with pytest.raises(RuntimeError, match=r"^NDFuture not completed \(state=RUNNING\)$"):
        f.result()
    err = ValueError("x")
    f.set_exception(err)
    assert f.value is None and repr(f) == "NDFuture(FAILED, exc=ValueError('x'))"
    with pytest.raises(ValueError) as e:
        f.result()
    assert e.value is err
    f.set_exception(KeyError)
    with pytest.raises(KeyError):
        f.result()
    f.set_exception(42)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        f.result()
    f.set_exception(None)
    assert repr(f) == "NDFuture(FAILED, exc=None)"
    with pytest.raises(RuntimeError, match="^NDFuture failed$"):
        f.result()

    class BadRepr:
        def __repr__(self):
            raise ValueError

    f.set_result(BadRepr())
    assert repr(f) == "NDFuture(COMPLETED, value=?)"


def test_result_waits_on_its_py_future():
    f = NDFuture()
    pending = Future()
    f.py_future = pending
    with pytest.raises(TimeoutError):
        f.result(0)
    with pytest.raises(TypeError):
        f.result(None)
    done = Future()
    done.set_result(9)
    f.py_future = done
    assert f.result() == 9 and f.result(-5) == 9 and f.state is NDState.PENDING


def test_dependencies():
    a, b = NDFuture(), NDFuture()
    a.add_dependency(b)
    a.add_dependency(b)
    assert a.dependencies == [b] and b.dependents == [a]
    assert not a.is_ready()
    b.set_exception(None)
    assert not a.is_ready()
    b.set_result(1)
    assert a.is_ready()
    a.add_dependency(a)  # a future may wait for itself
    assert a in a.dependencies and a in a.dependents
    c = NDFuture()
    with pytest.raises(AttributeError):
        c.add_dependency(3)
    assert c.dependencies == [3]
    with pytest.raises(AttributeError):
        c.is_ready()
    c.dependencies[:] = [types.SimpleNamespace(state=1)]
    with pytest.raises(TypeError):
        c.is_ready()


def test_a_future_is_bound_to_its_thread():
    f = NDFuture()
    raised = []

    def use():
        try:
            f.set_result(1)
        except BaseException as e:
            raised.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert raised == ["_kiln::nd::future::NDFuture is unsendable, but sent to another thread"]
    assert f.state is NDState.PENDING


# ---- NDDeclaration over the scheduler -----------------------------------------------------


def declaration(ctx, source="~~(step)", **globals_):
    p = kiln.Pipeline()
    p.set_context(ctx)
    for name, value in globals_.items():
        p.set_global(name, value)
    decl = p.execute(source)
    assert type(decl) is kiln.NDDeclaration and repr(decl) == "NDDeclaration(~~)"
    return decl


def test_a_bare_context_gets_one_scheduler():
    ctx = kiln.ContextBase()
    decl = declaration(ctx, step=fib)
    assert decl(10) == 55
    s = ctx.nd_scheduler
    assert type(s) is NDScheduler and (s.mode, s.memoize_enabled, s.n_workers) == ("sequential", False, os.cpu_count() or 4)
    assert decl(seed=11) == 89 and ctx.nd_scheduler is s


def test_the_context_settings_build_the_scheduler():
    class Ctx:
        nd_scheduler = None
        nd_workers = 2
        nd_mode = "thread"
        nd_memoize = True
        globals = {}

    ctx = Ctx()
    decl = declaration(ctx, step=lambda v, r: repr(r))
    assert decl(1) == "NDRecur(mode='thread')"
    assert repr(ctx.nd_scheduler) == "NDScheduler(workers=2, mode='thread', cache=1)"
    ctx.nd_mode = "sequential"  # the stored scheduler keeps its own mode
    assert decl(2) == "NDRecur(mode='thread')"


@pytest.mark.parametrize("mode, method", [
    ("Thread", "execute_sync"), ("", "execute_sync"), ("sequential", "execute_sync"),
    ("thread", "execute_thread"), ("process", "execute_process"),
])
def test_the_schedulers_mode_picks_the_method(mode, method):
    calls = []
    sched = types.SimpleNamespace(mode=mode, **{m: (lambda m: lambda seed, fn: calls.append((m, seed)) or 7)(m)
                                               for m in ("execute_sync", "execute_thread", "execute_process")})
    ctx = types.SimpleNamespace(nd_scheduler=sched, globals={})
    assert declaration(ctx, step=fib)(3) == 7 and calls == [(method, 3)]


def test_a_failing_scheduler_constructor_stores_nothing():
    ctx = types.SimpleNamespace(nd_workers=-1, globals={})
    decl = declaration(ctx, step=fib)
    with pytest.raises(OverflowError):
        decl(3)
    assert not hasattr(ctx, "nd_scheduler")
    bad_mode = types.SimpleNamespace(nd_scheduler=types.SimpleNamespace(mode=1), globals={})
    with pytest.raises(TypeError):
        declaration(bad_mode, step=fib)(3)


def test_a_vm_function_always_memoizes():
    class Ctx:
        nd_memoize = False
        nd_mode = "process"
        globals = {}

    ctx = Ctx()
    handle = declaration(ctx, 'h = ~~(n, recur) => { if n == "handle" { recur } else { [n] } }\nh')("handle")
    assert type(handle) is kiln.NDVmRecur and handle(-1) is handle(-1) and handle(-2) == [-2]
    assert not hasattr(ctx, "nd_scheduler")
