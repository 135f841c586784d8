"""ND recursion declarations and their recur handles, run through Pipeline."""

import threading

import pytest

import brisel._kiln as kiln

COUNT_DOWN = "~~(n, recur) => { if n == 0 { 0 } else { 1 + recur(n - 1) } }"
FIB = "~~(n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }"
# The handle itself for "handle", a fresh list otherwise: a memo hit gives
# back the very object stored.
HANDLE = 'h = ~~(n, recur) => { if n == "handle" { recur } else { [n] } }\nh("handle")'


@pytest.fixture
def p():
    return kiln.Pipeline()


def test_declarations_run_their_recursion(p):
    assert type(p.execute(FIB)) is kiln.NDVmDecl
    assert p.execute(f"fib = {FIB}\nfib(15)") == 610
    assert p.execute(f"~~(12, {COUNT_DOWN[2:]})") == 12


def test_plain_calls_inside_a_memoized_recursion_leave_its_results_alone(p):
    # half and twice return through the inline call's own return, each
    # between a level's recursive calls: every level memoizes its own value.
    source = f"""
    half = (x) => {{ r = x // 2; r }}
    twice = (x) => {{ x * 2 }}
    fib = {FIB.replace("recur(n - 1) +", "half(twice(recur(n - 1))) +")}
    [fib(20), fib(19), half(fib(10))]
    """
    assert p.execute(source) == [6765, 4181, 27]


def test_a_handle_of_a_python_function_is_called_through_python(p):
    p.set_global("step", lambda n, recur: recur if n == "handle" else (n * 2, recur(0) if n else None))
    assert p.execute('d = ~~(step)\nr = d("handle")\n[r(4), r(0)]') == [(8, (0, None)), (0, None)]


def test_a_context_gives_a_declaration_bound_to_it(p):
    class Context:
        nd_memoize = False
        globals = {}

    p.set_context(Context())
    decl = p.execute(FIB)
    assert type(decl) is kiln.NDDeclaration and decl(12) == 144
    assert p.execute(f"fib = {FIB}\nfib(12)") == 144
    handle = p.execute(HANDLE)
    assert handle(-1) is handle(-1)  # a VMFunction memoizes, whatever nd_memoize says


# d(n) calls its handle n times, nested: the declaration's own call of the
# lambda is not one of them.
@pytest.mark.parametrize("depth, result", [(1, 1), (300, 300), (301, None), (1000, None)])
def test_the_handle_refuses_its_301st_nested_call(p, depth, result):
    source = f"d = {COUNT_DOWN}\nd({depth})"
    if result is not None:
        assert p.execute(source) == result
        return
    with pytest.raises(RuntimeError) as e:
        p.execute(source)
    assert str(e.value).split("\n")[0] == "RecursionError: maximum ND recursion depth exceeded"
    assert p.execute("d(3)") == 3  # nothing of the refused run is left behind


def test_the_declaration_and_its_handle_from_python(p):
    decl = p.execute(f"d = {COUNT_DOWN}\nd")
    assert (decl(300), decl(seed=7)) == (300, 7)
    with pytest.raises(RecursionError, match="^maximum ND recursion depth exceeded$"):
        decl(301)
    handle = p.execute(HANDLE)
    assert (repr(decl), repr(handle)) == ("NDVmDecl(~~)", "NDVmRecur(~~)")
    assert handle(value=5) == [5]
    assert type(decl).__doc__.startswith("Standalone ND declaration wrapper.\n\nCreated by the VM")
    assert type(handle).__doc__.startswith("Recur handle for standalone ND recursion.\n\nPassed as second arg")
    with pytest.raises(TypeError):
        decl(1, 2)


def test_a_failed_function_call_from_python_is_a_recursion_error(p):
    decl = p.execute(COUNT_DOWN)
    with pytest.raises(RecursionError, match="^maximum ND recursion depth exceeded$"):
        decl(400)
    with pytest.raises(RuntimeError, match="ZeroDivisionError"):
        p.execute("(x) => { x // 0 }")(1)  # the flag was consumed


def test_finished_calls_give_their_depth_back(p):
    # 400 calls from one frame, returning or raising: none is nested in
    # another, so none is refused.
    returning = "~~(n, recur) => { if n <= 0 { 0 } else { s = 0; for i in range(400) { s = s + recur(-i) }; s + 1 } }"
    assert p.execute(f"g = {returning}\ng(1)") == 1
    raising = """~~(n, recur) => {
      if n < 0 { raise ValueError("neg") }
      c = 0
      for i in range(400) { try { recur(-1 - i) } except { e: ValueError => { c = c + 1 } } }
      c
    }"""
    assert p.execute(f"e = {raising}\ne(1)") == 400


def test_the_memo_keys_by_the_argument_itself(p):
    # hash(-1) == hash(-2) in Python: a memo keyed by the hash would answer
    # recur(-2) with the result of recur(-1).
    handle = p.execute(HANDLE)
    assert type(handle) is kiln.NDVmRecur
    first = handle(-1)
    assert first == [-1] and handle(-1) is first
    assert handle(-2) == [-2]
    assert handle([1]) == [[1]]  # unhashable: not memoized, still called
    # Calls inside the VM read the same memo.
    p.set_global("r", handle)
    assert p.execute("a = r(-1)\n[a == [-1], r(-2), r(-3)]") == [True, [-2], [-3]]
    assert p.execute("r(-1)") is first


def test_a_handle_is_bound_to_its_thread(p):
    handle = p.execute(HANDLE)
    raised = []

    def use():
        try:
            handle(3)
        except BaseException as e:  # the binding layer's panic
            raised.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert raised == ["_kiln::vm::nd_handles::NDVmRecur is unsendable, but sent to another thread"]
    assert handle(3) == [3]


def test_a_memoized_handle_stores_what_its_inline_calls_return(p):
    calls = []
    p.set_global("tick", lambda n: calls.append(n))
    source = "fib = ~~(n, recur) => { tick(n)\n if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\nfib(40)"
    assert p.execute(source) == 102334155
    assert sorted(calls) == list(range(41))  # each argument's body ran once


def test_dropping_a_long_chain_of_declarations_does_not_recurse():
    # `d = ~~(d)` in a loop makes a chain of declarations; dropping its head
    # released each link from inside the one before (a C stack overflow).
    # In a child, so that a crash fails this test alone.
    import subprocess
    import sys
    child = ("import brisel._kiln as k\np = k.Pipeline()\n"
             "p.execute('d = 1\\nfor i in range(3000000) { d = ~~(d) }\\n0')\n"
             "p.execute('d = 0')\nprint(p.execute('1 + 1'))\n")
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.split() == ["2"], run.stderr[-2000:]
