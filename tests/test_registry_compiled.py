"""Function bodies and module statements of the tree-walking executor run
from their compiled form: `return`, `break` and `continue` leaving frames
and loops, the arithmetic of small ints and floats, failing positions,
deep nesting and the operation map's handlers all behave as the handlers
of the IR objects do."""

import math
import operator

import pytest

import brisel.nodes
from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O
from registry_run import run
from small_stack import on_small_stack


class Ctx(kiln.ContextBase):
    """A context that takes new attributes, as the package's Context does."""


@pytest.fixture
def reg():
    r = kiln.Registry(Ctx())
    # Lambda expressions become Lambda objects of this registry, as the
    # package's context maps them.
    r.internals[O.OP_LAMBDA] = r._lambda
    return r


def op(name, *args, start_byte=None):
    # The front end writes an empty dict of keywords.
    node = kiln.Op(getattr(O, name), args, {})
    if start_byte is not None:
        node.start_byte = start_byte
    return node


@pytest.mark.parametrize("source, expected", [
    # return from inside a loop inside an if, and from a nested block
    ("f = (xs) => { for x in xs { if x == 2 { return x * 10 } }\n 0 }\n[f([1, 2, 3]), f([5])]", [20, 0]),
    ("f = () => { a = 1\n { b = 2\n return a + b }\n 9 }\nf()", 3),
    # break and continue end the innermost loop's turn or loop only
    ("f = () => { i = 0\n while i < 100 { i = i + 1\n if i > 4 { break } }\n i }\nf()", 5),
    ("f = () => { s = 0\n for i in [1, 2, 3, 4] { if i % 2 == 0 { continue }\n s = s + i }\n s }\nf()", 4),
    ("f = () => { n = 0\n for i in [1, 2, 3] { for j in [1, 2, 3] { if j == 2 { break }\n n = n + 1 } }\n n }\nf()",
     3),
    # a return through a loop that saves and puts back its name
    ("i = 7\nf = () => { for i in [1, 2] { return i } }\n[f(), i]", [1, 7]),
    # recursion: every call's return reaches its own caller
    ("fib = (n) => { if n < 2 { return n }\n fib(n - 1) + fib(n - 2) }\nfib(15)", 610),
    # a loop at module level with a return inside a function it calls
    ("g = (x) => { if x > 1 { return x }\n 0 }\nt = 0\nfor k in [1, 2, 3] { t = t + g(k) }\nt", 5),
])
def test_unwinding_returns_breaks_and_continues(reg, source, expected):
    assert run(reg, source) == expected
    assert reg.ctx.locals.depth() == 1


def test_signals_outside_a_function_or_loop_are_raised_as_before(reg):
    with pytest.raises(brisel.nodes.ReturnValue) as info:
        reg.exec_stmt(op("OP_RETURN", 5))
    assert info.value.value == 5
    with pytest.raises(brisel.nodes.BreakLoop):
        reg.exec_stmt(op("OP_BLOCK", op("OP_BREAK")))
    # A body's break leaves the call as the signal, for the loop around it.
    with pytest.raises(brisel.nodes.ContinueLoop):
        kiln.Lambda(op("OP_IF", ((True, op("OP_BLOCK", op("OP_CONTINUE"))),)), reg)()
    assert reg.ctx.locals.depth() == 1


NAN = float("nan")
PAIRS = [(7, -2), (-7, 2), (-7, 3), (7, -3), (0, 5), (2**29 + 3, 2**29 - 1), (2**40, 3), (True, 2), (1, 2.5),
         (0.1, 0.2), (-0.0, 0.0), (NAN, 1.0), (1e308, 10.0), (3, 0), (2.0, 0.0), ("a", 2), ([1], [2]),
         (None, None)]
OPERATORS = [("ADD", operator.add), ("SUB", operator.sub), ("MUL", operator.mul), ("TRUEDIV", operator.truediv),
             ("FLOORDIV", operator.floordiv), ("MOD", operator.mod), ("BAND", operator.and_),
             ("BOR", operator.or_), ("BXOR", operator.xor), ("LT", operator.lt), ("LE", operator.le),
             ("GT", operator.gt), ("GE", operator.ge), ("EQ", operator.eq), ("NE", operator.ne),
             ("IS", operator.is_), ("IS_NOT", operator.is_not)]


def outcome(fn):
    try:
        value = fn()
    except Exception as exc:  # the kind and text of the error are compared
        return type(exc), str(exc)
    return type(value), "nan" if isinstance(value, float) and math.isnan(value) else repr(value)


@pytest.mark.parametrize("name, fn", OPERATORS, ids=[o[0] for o in OPERATORS])
def test_operators_give_python_results_and_errors(reg, name, fn):
    for a, b in PAIRS:
        body = kiln.Lambda(op(name, kiln.Ref("a"), kiln.Ref("b")), reg, [("a", None, None), ("b", None, None)])
        assert outcome(lambda: body(a, b)) == outcome(lambda: fn(a, b)), (a, b)


def test_a_failure_inside_a_body_is_reported_where_the_failing_node_starts(reg):
    source = "f = (x) => { y = x + 1\n y * nope }\nf(1)"
    with pytest.raises(Exception, match="nope"):
        run(reg, source)
    assert reg.take_error_byte() == source.index("nope")
    inner = op("GETATTR", 1, "missing", start_byte=9)
    with pytest.raises(AttributeError):
        kiln.Lambda(op("OP_BLOCK", op("ADD", inner, 1, start_byte=5)), reg)()
    assert reg.take_error_byte() == 9


def test_deeply_nested_bodies_run_past_the_compiled_depth(reg):
    depth = 3000
    node = kiln.Ref("x")
    for _ in range(depth):
        node = op("ADD", node, 1)
    params = [("x", None, None)]
    assert kiln.Lambda(op("OP_BLOCK", node), reg, params)(1) == depth + 1
    # Also on a thread whose own stack holds little of it.
    def on_thread():
        return kiln.Lambda(op("OP_BLOCK", node), kiln.Registry(Ctx()), params)(2)
    assert on_small_stack(on_thread, 256 << 10) == depth + 2


def test_the_operation_map_still_serves_operations_without_a_handler(reg):
    reg.internals[O.DIV] = lambda a, b: a * 100 + b
    body = kiln.Lambda(op("OP_BLOCK", op("ADD", op("DIV", 4, 2), 1)), reg)
    assert body() == 403
    reg.internals[O.DIV] = lambda a, b: -1
    reg.clear_cache()
    assert body() == 0


class GeneralCtx(Ctx):
    """A context whose frame method is its own: the executor then calls it,
    and every call takes the general road."""

    def push_scope_with_capture(self, captured):
        return super().push_scope_with_capture(captured)


def run_on(source, ctx_class):
    r = kiln.Registry(ctx_class())
    r.internals[O.OP_LAMBDA] = r._lambda
    r.ctx.globals.update(len=len, str=str, abs=abs, int=int)
    try:
        value = run(r, source)
    except Exception as e:  # the error's kind and text are the outcome
        return ("raised", type(e).__name__, str(e))
    assert r.ctx.locals.depth() == 1
    return value


@pytest.mark.parametrize("source, expected", [
    # a callee sees its caller's bindings, as the scope's frames give them
    ("g = () => { y }\nm = (a) => { y = 7\n r = g()\n r }\nm(3)", 7),
    ("f = (a, b) => { a * 10 + b }\n[f(1, 2), f(b = 4, a = 3)]", [12, 34]),
    # defaults, a missing argument, arguments past the parameters
    ("f = (a, b = 2) => { a + b }\n[f(1), f(1, 5)]", [3, 6]),
    ("f = (a, b) => { a + b }\nf(1)", ("raised", "TypeError", "Missing required argument: 'b'")),
    ("f = (a) => { a }\nf(1, 2)", 1),
    ("f = () => { 5 }\nf(1)", 5),
    # a failing body unwinds its frame; a closure's captured name is written back
    ("f = (a) => { a + none_such }\nf(1)", ("raised", "BriselNameError", "none_such")),
    ("mk = () => { n = 0\n (k) => { n = n + k\n n } }\nc = mk()\nc(2)\nc(3)", 5),
    # tail calls, and a call as an argument of a call
    ("f = (n, acc) => { if n == 0 { return acc }\n f(n - 1, acc + n) }\nf(50, 0)", 1275),
    ("sq = (x) => { x * x }\nsq(sq(3))", 81),
    # struct methods, with and without a `super`
    ("struct P { x: int\n m(self, k) => { self.x + k } }\np = P(4)\n[p.m(1), p.m(2)]", [5, 6]),
    ("struct A { m(self) => { \"a\" } }\nstruct B extends(A) { m(self) => { \"b\" + super.m() } }\nB().m()", "ba"),
    ("struct P { x: int\n m(self, k) => { self.x + k } }\nP(1).m()",
     ("raised", "TypeError", "Missing required argument: 'k'")),
    # builtin functions, methods and types, their errors, and one in tail position
    ("xs = [3]\nxs.append(4)\n[len(xs), str(12), abs(-2), int(\"7\")]", [2, "12", 2, 7]),
    ("f = (x) => { n = len(x)\n n }\nf(5)", ("raised", "TypeError", "object of type 'int' has no len()")),
    ("f = (x) => { int(x) }\nf(\"q\")",
     ("raised", "ValueError", "invalid literal for int() with base 10: 'q'")),
])
def test_direct_calls_agree_with_the_general_road(source, expected):
    assert run_on(source, Ctx) == expected
    assert run_on(source, GeneralCtx) == expected


@pytest.mark.parametrize("source, expected", [
    # a name updated on some turns, read on every turn
    ("f = () => { x = 1\n t = 0\n for i in [1, 2, 3, 4] { if i % 2 == 0 { x = 10 * i }\n t = t + x }\n t }\nf()",
     81),
    # names a block frame binds each turn, and the outer ones after it
    ("f = () => { y = 5\n s = []\n for i in [1, 2] { y = y + i\n z = y * 2\n s.append(z) }\n [y, s] }\nf()",
     [8, [12, 16]]),
    ("g = () => { a = 1\n r = []\n for i in [1, 2, 3] { { b = i\n r.append(b) }\n { c = i * 10\n r.append(c) }\n"
     " r.append(a) }\n r }\ng()", [1, 10, 1, 2, 20, 1, 3, 30, 1]),
    # a name a function shadows, read again once its frame is gone
    ("v = 1\nh = () => { v = 2\n v }\nk = () => { s = 0\n for i in [1, 2, 3] { s = s + v + h() }\n s }\nk()", 9),
])
def test_name_reads_follow_their_bindings(source, expected):
    assert run_on(source, Ctx) == expected
    assert run_on(source, GeneralCtx) == expected


def test_an_assignment_writes_through_once_its_name_becomes_a_global(reg):
    # The same assignment node first finds the name absent from the
    # globals, then present: added by the module, or from Python.
    run(reg, "g = (v) => { fresh = v\n 0 }\ng(5)")
    assert "fresh" not in reg.ctx.globals
    run(reg, "fresh = 1\ng(6)")
    assert reg.ctx.globals["fresh"] == 6
    run(reg, "h = (v) => { late = v\n 0 }\nh(1)")
    reg.ctx.globals["late"] = 0
    run(reg, "h(7)")
    assert reg.ctx.globals["late"] == 7


@pytest.mark.parametrize("source, expected", [
    # a text grown on every turn, with a piece of wider characters on the way
    ("f = (n) => { s = \"\"\n while n > 0 { n = n - 1\n s = s + \"ab\" }\n s }\nf(300) == \"ab\" * 300", True),
    ("f = () => { s = \"x\"\n for p in [\"y\", \"é\", \"z\", \"ж\", \"!\"] { s = s + p }\n s }\nf()", "xyézж!"),
    # a holder beside the binding keeps the text it held
    ("f = () => { s = \"a\" * 3\n keep = []\n for i in [1, 2, 3] { keep.append(s)\n s = s + \"b\" }\n [s, keep] }\nf()",
     ["aaabbb", ["aaa", "aaab", "aaabb"]]),
    ("f = () => { s = \"q\" * 2\n t = s\n s = s + \"r\"\n [s, t] }\nf()", ["qqr", "qq"]),
    # a callee's assignment to its caller's name binds it in the callee's frame
    ("g = () => { s = s + \"x\"\n s }\nf = (n) => { s = \"ab\" * n\n u = 1\n t = g()\n [s, t] }\nf(2)",
     ["abab", "ababx"]),
    # a loop's value after `break` or `continue` is its last whole turn's text
    ("f = () => { s = \"\"\n for i in [0, 1, 2, 3, 4, 5] { s = s + \"ab\"\n if i == 3 { break }\n s } }\nf()", "ababab"),
    ("f = () => { s = \"x\"\n t = 0\n while t < 6 { t = t + 1\n s = s + \"yz\"\n if t > 2 { continue }\n s } }\nf()",
     "xyzyz"),
    # a failing piece leaves the text as it was
    ("f = () => { s = \"a\" * 2\n for p in [\"b\", 3] { s = s + p }\n s }\nf()",
     ("raised", "TypeError", "can only concatenate str (not \"int\") to str")),
])
def test_a_text_built_by_appending_keeps_every_value_it_had(source, expected):
    assert run_on(source, Ctx) == expected
