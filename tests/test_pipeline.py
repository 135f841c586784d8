"""Pipeline: settings, the front-end roads, the run roads, globals and the
error context.

Runs that need a construct the VM or the standalone compiler cannot handle
yet are strict expected failures with the reason; they must turn green once
it lands.
"""

import io
import threading

import pytest

import brisel._kiln as kiln


@pytest.fixture
def p():
    return kiln.Pipeline()


# ---- settings -----------------------------------------------------------------

@pytest.mark.parametrize("call, exc", [
    (lambda p: p.set_jit_threshold(-1), OverflowError),
    (lambda p: p.set_jit_threshold(4294967296), OverflowError),
    (lambda p: p.set_jit_threshold(1.5), TypeError),
    (lambda p: p.set_jit_enabled(1), TypeError),
    (lambda p: p.set_tco_enabled(None), TypeError),
    (lambda p: p.set_optimize_override(0), TypeError),
    (lambda p: p.set_nd_mode(1), TypeError),
    (lambda p: p.execute(b"1"), TypeError),
    (lambda p: p.parse_to_ir("1", semantic=1), TypeError),
    (lambda p: p.inject_globals([("a", 1)]), TypeError),
    (lambda p: p.export_globals(None), TypeError),
])
def test_argument_errors(p, call, exc):
    with pytest.raises(exc):
        call(p)


def test_setters_accept_their_forms(p):
    p.set_jit_threshold(0)
    p.set_jit_threshold(4294967295)
    p.set_jit_enabled(True)
    p.set_optimize_override(False)
    p.set_optimize_override(None)
    p.set_tco_override(True)
    for mode in ("thread", "parallel", "process", "Thread", ""):
        assert p.set_nd_mode(mode) is None
    p.set_nd_memoize(False)
    p.set_source_path("prog.brs")
    assert p.reset() is None  # on a fresh pipeline too


def test_a_pipeline_is_bound_to_its_thread(p):
    caught = []

    def other():
        try:
            p.check("1")
        except BaseException as e:  # the panic exception derives from BaseException
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == 1 and "sent to another thread" in str(caught[0])
    assert not isinstance(caught[0], (RuntimeError, TypeError))



DROPS = """
import threading
import brisel._kiln as kiln

def live_structs():
    kiln.Pipeline().execute("1")  # an entry on this thread runs what waits for it
    return kiln._debug_live_counts()[4]

# Made here, dropped on a worker: released when this thread comes back.
p = kiln.Pipeline()
p.execute("struct S { v }\\nkeep = [S(1), S(2)]\\n1")
box = [p]
del p
t = threading.Thread(target=box.clear)
t.start()
t.join()
print(live_structs())

# Made on a worker that has ended, dropped here.
def make():
    q = kiln.Pipeline()
    q.execute("struct S { v }\\nkeep = [S(1), S(2)]\\n1")
    box.append(q)
t = threading.Thread(target=make)
t.start()
t.join()
box.clear()
print(live_structs())
"""


def test_a_pipeline_dropped_on_another_thread_is_released():
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", DROPS], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0", "0"]
    assert "Exception ignored" not in run.stderr

# ---- front end ----------------------------------------------------------------

# The first source a process parses decides whether the fast tables get
# their rows (from 10 KiB); whatever it decided, later sources of either
# size parse to the same results, a syntax error's report among them.
FIRST_PARSE = """
import sys
import brisel._kiln as kiln
short = "x = 2\\nx * 21"
long = "".join(f"f{i} = (a, b) => {{ if a > b {{ a - b }} else {{ [a, b][1] }} }}\\n" for i in range(400)) + "f7(50, 8)"
assert len(short) < 10240 < len(long)
p = kiln.Pipeline()
order = [long, short] if sys.argv[1] == "long" else [short, long]
print(*[p.execute(source) for source in order])
try:
    p.execute("y = (1 +\\n" + long)
except RuntimeError as e:
    print(str(e).replace("\\n", " "))
print(p.execute(long))
"""


@pytest.mark.parametrize("first", ["short", "long"])
def test_the_first_source_parsed_decides_nothing_a_later_one_sees(first):
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", FIRST_PARSE, first], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    results, error, after = run.stdout.splitlines()
    assert results.split() == ["42", "42"] and after == "42"
    assert error.startswith("Unexpected token 'y = (1 + f0") and error.endswith("at line 1, column 1"), error


def test_syntax_error_is_runtime_error_in_runs_and_syntax_error_in_check(p):
    with pytest.raises(SyntaxError) as checked:
        p.check("1 +")
    with pytest.raises(RuntimeError) as ran:
        p.execute("1 +")
    assert str(checked.value) == str(ran.value) and str(ran.value)
    with pytest.raises(RuntimeError) as quiet:
        p.execute_quiet("1 +")
    assert str(quiet.value) == str(ran.value)
    assert p.check("a = 1") is None
    assert p.get_global("a") is None  # neither road made a VM


def test_parse_to_ir_gives_one_view_per_statement(p):
    assert len(p.parse_to_ir("a = 1\nb = 2", semantic=False)) == 2
    assert len(p.parse_to_ir("a = 1\nb = 2")) == 2
    assert p.parse_to_ir("") == []
    [two] = p.parse_to_ir("2.0", semantic=False)
    assert repr(two) == "IRNode(2)"


def test_prepare_failing_leaves_nothing_prepared(p):
    with pytest.raises(RuntimeError, match=r"^No prepared IR\. Call prepare\(\) first\.$"):
        p.execute_prepared()
    with pytest.raises(RuntimeError, match="^No prepared IR$"):
        p.get_prepared_ir_nodes()
    p.prepare("1 + 2")
    assert len(p.get_prepared_ir_nodes()) == 1
    assert isinstance(p.prepared_ir_to_op(), list)
    with pytest.raises(RuntimeError):
        p.prepare("1 +")
    with pytest.raises(RuntimeError, match=r"No prepared IR\. Call prepare\(\) first\."):
        p.execute_prepared()
    with pytest.raises(RuntimeError, match="^No prepared IR$"):
        p.prepared_ir_to_op()


def test_reset_drops_the_prepared_ir(p):
    p.prepare("1")
    p.reset()
    with pytest.raises(RuntimeError, match="No prepared IR"):
        p.execute_prepared()


def test_empty_quiet_run_makes_nothing(p):
    assert p.execute_quiet("") is None
    assert p.get_global("x") is None
    assert p.get_last_error_context() is None


# ---- globals ------------------------------------------------------------------

def test_fresh_pipeline_answers_without_a_vm(p):
    d = {}
    p.export_globals(d)
    assert d == {}
    assert p.get_global("x") is None
    assert p.get_last_error_context() is None
    assert p._debug_struct_slots() == []
    assert p._debug_struct_rc_sum() == 0


def test_set_and_inject_globals(p):
    p.set_global("a", 5)
    assert p.get_global("a") == 5
    p.set_global("a", 2**80)
    assert p.get_global("a") == 2**80
    p.inject_globals({"a": 1, 2: "skip", "b": [1], "c": "text"})
    assert p.get_global("a") == 1 and p.get_global("b") == [1] and p.get_global("c") == "text"
    d = {"a": "old", "zz": 0}
    p.export_globals(d)
    assert d["a"] == 1 and d["b"] == [1] and d["zz"] == 0
    assert [k for k in d if k in ("a", "b", "c")] == ["a", "b", "c"]
    p.reset()
    assert p.get_global("a") is None


def test_set_global_keeps_the_first_position(p):
    p.set_global("a", 1)
    p.set_global("b", 2)
    p.set_global("a", 3)
    d = {}
    p.export_globals(d)
    assert [k for k in d if k in ("a", "b")] == ["a", "b"] and d["a"] == 3


def test_set_global_conversion_error_stores_nothing(p):
    class Unconvertible:
        pass

    try:
        p.set_global("a", Unconvertible())
    except Exception:
        assert p.get_global("a") is None


def test_set_context_replaces_the_context(p):
    import sys

    first, second = object(), object()
    before = sys.getrefcount(first)
    p.set_context(first)
    assert sys.getrefcount(first) == before + 1
    p.set_context(second)
    assert sys.getrefcount(first) == before


# ---- runs ---------------------------------------------------------------------

def test_globals_persist_between_runs_until_reset(p):
    p.execute("x = 1")
    assert p.execute("x + 1") == 2
    p.reset()
    with pytest.raises(RuntimeError):
        p.execute("x + 1")


def test_each_run_calls_the_method_it_names(p):
    # Every run compiles new code, whose method names may land where the last
    # run's names were freed: "write" and "flush" have the same length.
    buf = io.BytesIO()
    p.set_global("buf", buf)
    for _ in range(100):
        assert p.execute('buf.write(b"ab")') == 2
        assert p.execute("buf.flush()") is None
    assert len(buf.getvalue()) == 200


def test_prepared_ir_runs_twice(p):
    p.prepare("1 + 2")
    assert p.execute_prepared() == 3
    assert p.execute_prepared() == 3


def test_runs_convert_their_results(p):
    assert p.execute_quiet("42") == 42
    assert p.execute("2 ** 100") == 1267650600228229401496703205376
    assert p.execute('"a" + "b"') == "ab"
    assert p.execute("7 // 2") == 3


@pytest.mark.parametrize("src, message", [
    # 256 keywords do not fit a keyword call's packed count.
    ("f(" + ", ".join(f"a{i}=1" for i in range(256)) + ")", "SyntaxError: too many keyword arguments: 256 \\(at most 255\\)"),
    ("break", "SyntaxError: 'break' outside loop"),
    ("x = 1\ncontinue", "SyntaxError: 'continue' outside loop"),
], ids=["keywords", "break", "continue"])
def test_compile_failure_is_reported_as_compilation_error(p, src, message):
    with pytest.raises(RuntimeError, match=f"^Compilation error: {message}$") as e:
        p.execute(src)
    assert "SyntaxError: SyntaxError" not in str(e.value)


def test_class_documentation():
    assert kiln.Pipeline.__text_signature__ == "()"
    assert kiln.Pipeline.__doc__ == "Compiles and runs source text on a VM that keeps its globals between runs."


def test_quiet_runs_blocks(p):
    assert p.execute_quiet("a = 2\na * 3") == 6


def test_injected_globals_are_seen_by_programs(p):
    p.inject_globals({"a": 1, 2: "skip"})
    assert p.execute("a + 1") == 2


def test_failed_run_reports_name_error_with_snippet_and_context(p):
    with pytest.raises(RuntimeError) as e:
        p.execute("x")
    first, _, snippet = str(e.value).partition("\n")
    assert first == "NameError: name 'x' is not defined"
    assert "x" in snippet
    ctx = p.get_last_error_context()
    assert list(ctx) == ["error_type", "message", "start_byte", "call_stack"]
    assert ctx["error_type"] == "NameError" and ctx["call_stack"] == p._last_error_call_positions() == []
    assert p.get_last_error_context() is None


def test_statements_before_a_failure_stay_in_effect(p):
    with pytest.raises(RuntimeError):
        p.execute("x = 7\ny")
    assert p.get_global("x") == 7
    p.execute("1")
    assert p.get_last_error_context() is None


def test_globals_proxy_outlives_reset(p):
    p.set_global("a", 1)
    proxy = p.globals()
    p.reset()
    assert proxy["a"] == 1
    assert p.get_global("a") is None


# A struct type with a method, in the globals its method reads: the type
# holds the method, the method's scope the globals, the globals the type.
DEFINITIONS = """K = 7
struct P {
  x
  k(self) => { self.x + K + f() }
}
f = () => { 100 }
"""


def test_a_finished_pipeline_gives_back_its_definitions():
    import gc
    import weakref

    class Token:
        pass

    def run_once():
        token = Token()
        gone = weakref.ref(token)
        p = kiln.Pipeline()
        p.set_global("token", token)
        del token
        p.execute(DEFINITIONS + "P(1).k()")
        del p
        gc.collect()
        return gone() is None, len(kiln._debug_live_slot_types())

    first = run_once()
    assert first[0]
    # The second run keeps nothing of the first either.
    assert run_once() == first


@pytest.mark.parametrize("tail, use, expected", [
    ("P", lambda t: t(1).k(), 108),
    ("P(2)", lambda s: s.k(), 109),
    ("P(3).k", lambda m: m(), 110),
    ("() => { P(4).k() }", lambda fn: fn(), 111),
], ids=["type", "instance", "bound-method", "closure"])
def test_what_escapes_a_finished_pipeline_still_reads_its_globals(tail, use, expected):
    import gc
    p = kiln.Pipeline()
    escaped = p.execute(DEFINITIONS + tail)
    del p
    gc.collect()
    assert use(escaped) == expected


def test_a_proxy_keeps_the_globals_of_a_finished_pipeline():
    import gc
    p = kiln.Pipeline()
    p.execute(DEFINITIONS + "1")
    proxy = p.globals()
    del p
    gc.collect()
    assert proxy["K"] == 7


def test_struct_field_reads_leave_the_counts_as_they_were():
    # Fields read from slots, in a loop and from a method, keep no count of
    # their struct: the counts afterwards are those of a run without the reads.
    program = '''
struct P {
  x: int
  y: int
  norm(self) => { self.x * self.x + self.y * self.y }
}
reads = (p, q, s) => {
  total = 0
  for i in range(100) { READS }
  [total, p.x + q.x, s.upper(), q.norm]
}
keep = P(3, 4)
r = reads(keep, P(1, 2), "ab")
[r[0], r[1], r[2]]
'''
    counts = []
    for reads in ("total = total + p.x + q.y + p.norm()", "total = total + 30"):
        p = kiln.Pipeline()
        assert p.execute(program.replace("READS", reads)) == [3000, 4, "AB"]
        counts.append((p._debug_struct_slots(), p._debug_struct_rc_sum()))
    assert counts[0] == counts[1]


def test_broadcast_hands_python_callables_copies_of_structs(p):
    # A Python callable may keep or change what it is given; the program's
    # own structs stay as they were.
    seen = []
    p.globals()["keep"] = lambda s: (seen.append(s), s)[1]
    assert p.execute("struct P { x }\nxs = [P(1), P(2)]\nys = xs.[keep]\nys[0].x = 9\n[xs[0].x, ys[0].x]") == [1, 9]
    assert [s.x for s in seen] == [1, 2]
