"""`match` on the tree-walking executor: the matcher of the pattern classes
(through `Registry._match_pattern`), the OP_MATCH handler with its guards
and its errors, and `Registry._lambda`."""

import pytest

import brisel.exc
from brisel import _kiln as kiln
from brisel.context import Context
from brisel.semantic.opcode import OpCode as O
from registry_run import run

W, Lit, Var = kiln.PatternWildcard, kiln.PatternLiteral, kiln.PatternVar
Or, Tup, St, En = kiln.PatternOr, kiln.PatternTuple, kiln.PatternStruct, kiln.PatternEnum


def op(name, *args):
    return kiln.Op(getattr(O, name), args, None)


@pytest.fixture
def reg():
    ctx = Context()
    r = kiln.Registry(ctx)
    ctx._registry = r
    return r


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


# ---- the matcher -------------------------------------------------------------

@pytest.mark.parametrize("pattern, value, bindings", [
    (W(), 5, {}),
    (Var("v"), [1], {"v": [1]}),
    (Lit(1), 1.0, {}),                                   # Python equality, literal on the left
    (Lit(op("ADD", 1, 2)), 3, {}),                       # an IR literal is evaluated
    (Lit(1), 2, None),
    # A tuple pattern takes any iterable of the right length; others are no match.
    (Tup([Var("a"), Var("b")]), (1, 2), {"a": 1, "b": 2}),
    (Tup([Var("a"), Var("b")]), "xy", {"a": "x", "b": "y"}),
    (Tup([Var("a"), Var("b")]), [1, 2, 3], None),
    (Tup([Var("a")]), 7, None),
    # The rest element: prefix, suffix, and the list between (maybe empty).
    (Tup([("*", "r")]), (1, 2), {"r": [1, 2]}),
    (Tup([Var("a"), ("*", "r")]), [1], {"a": 1, "r": []}),
    (Tup([Var("a"), ("*", "r"), Var("z")]), [1, 2, 3, 4], {"a": 1, "r": [2, 3], "z": 4}),
    (Tup([Var("a"), ("*", "r"), Var("z")]), [1], None),
    (Tup([("*", "r"), ("*", "s")]), [1, 2, 3], None),     # two rests never match
    (Tup([Var("a"), Var("a")]), (1, 2), {"a": 2}),        # the later binding wins
    # Or: the first alternative that matches, with its own bindings only.
    (Or([Tup([Var("a"), Lit(9)]), Tup([Var("b"), Var("c")]), Var("d")]), (1, 2), {"b": 1, "c": 2}),
    (Or([Lit(1), Lit(2)]), 3, None),
    # Struct: by the Python class's name too; a missing field is no match.
    (St("Point", ["x", "y"]), Point(1, 2), {"x": 1, "y": 2}),
    (St("Point", ["z"]), Point(1, 2), None),
    (St("Other", []), Point(1, 2), None),
])
def test_match_pattern(reg, pattern, value, bindings):
    assert reg._match_pattern(pattern, value) == bindings


def test_struct_enum_and_union_patterns_of_programs(reg):
    run(reg, "struct P { x; y }\nenum Color { Red; Green }\nunion Shape {\n Circle(r: int)\n Square(s: int)\n}")
    p = run(reg, "P(1, 2)")
    assert reg._match_pattern(St("P", ["y"]), p) == {"y": 2}
    assert reg._match_pattern(St("Q", []), p) is None
    circle = run(reg, "Shape.Circle(3)")
    assert reg._match_pattern(St("Shape", ["r"], "Circle"), circle) == {"r": 3}
    assert reg._match_pattern(St("Shape", [], "Square"), circle) is None
    green = run(reg, "Color.Green")
    assert reg._match_pattern(En("Color", "Green"), green) == {}
    assert reg._match_pattern(En("Color", "Red"), green) is None
    with pytest.raises(brisel.exc.BriselNameError):
        reg._match_pattern(En("Missing", "Red"), green)


def test_pattern_errors(reg):
    # A two-item tuple not led by "*" is an ordinary element, and no pattern.
    with pytest.raises(RuntimeError, match="^Unknown pattern type: tuple$"):
        reg._match_pattern(Tup([("x", "r")]), [1])
    with pytest.raises(RuntimeError, match="^Unknown pattern type: int$"):
        reg._match_pattern(5, 5)
    with pytest.raises(TypeError):
        reg._match_pattern(Tup([("*", 3)]), [1])         # the rest's name must be a str
    with pytest.raises(TypeError, match="pattern.*value|value.*pattern"):
        reg._match_pattern()
    # Errors of evaluation and comparison are raised, not taken as no match.
    with pytest.raises(ZeroDivisionError):
        reg._match_pattern(Or([Lit(op("TRUEDIV", 1, 0)), W()]), 1)

    class Bad:
        def __eq__(self, other):
            raise ValueError("no compare")
    with pytest.raises(ValueError, match="no compare"):
        reg._match_pattern(Lit(Bad()), 1)


# ---- OP_MATCH ----------------------------------------------------------------

@pytest.mark.parametrize("source, expected", [
    ('match 3 { 1 | 2 => { "small" } 3 => { "three" } _ => { "big" } }', "three"),
    ("match [1, 2, 3] { (x, *r) => { [x, r] } }", [1, [2, 3]]),
    ("match [1, [2, 3]] { (a, (b, c)) => { a + b + c } }", 6),
    ("struct P { x; y }\nmatch P(1, 2) { P { x, y } => { x + y } _ => { 0 } }", 3),
    ("enum C { A; B }\nmatch C.B { C.A => { 1 } C.B => { 2 } }", 2),
    # A true guard sees the bindings; the body's names stay bound afterwards.
    ("match 5 { n if n > 3 => { n * 2 } _ => { 0 } }\nn", 5),
    # After a false guard the name is not bound; an outer one is untouched.
    ("x = 10\nmatch 5 { x if x > 7 => { 1 } y => { [x, y] } }", [10, 5]),
])
def test_match_programs(reg, source, expected):
    assert run(reg, source) == expected


def test_a_false_guard_leaves_a_new_name_unbound(reg):
    assert run(reg, "match 5 { fresh if fresh > 7 => { 1 } _ => { 2 } }") == 2
    assert not reg.ctx.locals.contains("fresh")
    with pytest.raises(brisel.exc.BriselNameError):
        reg.resolve_ident("fresh")


def test_the_body_value_is_the_result_and_later_cases_are_not_read(reg):
    node = op("OP_MATCH", 4, [(Var("v"), None, op("ADD", kiln.Ref("v"), 1)), "not a case"])
    assert reg.exec_stmt(node) == 5
    assert reg.ctx.result == 5


def test_a_raising_guard_has_its_frame_popped(reg):
    depth = reg.ctx.locals.depth()
    node = op("OP_MATCH", 1, [(Var("v"), op("TRUEDIV", kiln.Ref("v"), 0), 1)])
    with pytest.raises(ZeroDivisionError):
        reg.exec_stmt(node)
    assert reg.ctx.locals.depth() == depth and not reg.ctx.locals.contains("v")


@pytest.mark.parametrize("args, error, text", [
    ((1, []), brisel.exc.BriselRuntimeError, "^No matching pattern$"),
    ((1, [(Lit(2), None, 0)]), brisel.exc.BriselRuntimeError, "^No matching pattern$"),
    ((1,), TypeError, "^match requires 2 arguments: value_expr, cases$"),
    ((1, [(W(), None)]), TypeError, r"^Each case must be a \(pattern, guard, body\) tuple$"),
    ((1, [[W(), None, 1]]), TypeError, "is not an instance of"),
    ((1, 5), TypeError, "not iterable"),
])
def test_match_errors(reg, args, error, text):
    with pytest.raises(error, match=text):
        reg.exec_stmt(op("OP_MATCH", *args))


# ---- _lambda -----------------------------------------------------------------

def test_lambda_method(reg):
    with pytest.raises(TypeError, match=r"^lambda requires 2 arguments: params, body$"):
        reg._lambda(["x"])
    f = reg._lambda(["x"], op("MUL", kiln.Ref("x"), 2), "ignored")
    assert type(f) is kiln.Lambda and f.registry is reg and f(21) == 42
    # The front end's lambdas reach it through the context's hook.
    assert run(reg, "g = (a, b) => { a - b }\ng(5, 2)") == 3
