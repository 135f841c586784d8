"""Assignment targets and match patterns given as Python IR objects: the
unified compiler builds the same compiled patterns as the standalone
compiler does from native IR, and the programs give the same results."""

import sys

import pytest

import brisel._kiln as kiln
from brisel.semantic.opcode import OpCode as Op

MATCH_ASSIGN_PATTERN_VM, UNPACK_SEQUENCE = 78, 81


def python_ir(source):
    return kiln.ir_from_json(kiln.ir_to_json(kiln.Pipeline().parse_to_ir(source)))


def run_code(code):
    return kiln.VMFunction(code)()


def run_unified(tree):
    return run_code(kiln.Compiler().compile(tree))


def ops(code):
    return [op for op, _ in code.bytecode]


def both(source):
    return kiln.Pipeline().execute(source), run_unified(python_ir(source))


@pytest.mark.parametrize("source, expected", [
    ("a, b = [1, 2]\n[a, b]", [1, 2]),
    ("_, x = [1, 2]\n[_, x]", [1, 2]),
    ("a, (b, c) = [1, [2, 3]]\n[a, b, c]", [1, 2, 3]),
    ("a, *rest = [1, 2, 3]\n[a, rest]", [1, [2, 3]]),
    ("a, (b, *c) = [1, [2, 3, 4]]\n[a, b, c]", [1, 2, [3, 4]]),
    ("f = (p) => { a, (b, c) = p\n a + b + c }\nf([1, [2, 3]])", 6),
    ("f = (p) => { a, *r = p\n r }\nf([1, 2, 3])", [2, 3]),
    ("o = [1, 2]\no[0] = 5\no", [5, 2]),
    ("struct P { x: int }\np = P(1)\np.x = 7\np.x", 7),
])
def test_assignment_targets_run_alike(source, expected):
    assert both(source) == (expected, expected)


@pytest.mark.parametrize("source, expected", [
    ('match 3 { 1 | 2 => { "small" } 3 => { "three" } _ => { "big" } }', "three"),
    ('match "s" { "s" => { 1 } _ => { 2 } }', 1),
    ("match [1, 2, 3] { (a, *_) => { a } }", 1),
    ("match [1, 2, 3] { (x, *r) => { r } _ => { 0 } }", [2, 3]),
    ("match [1, [2, 3]] { (a, (b, c)) => { a + b + c } }", 6),
    ("struct P { x: int\n y: int }\nmatch P(1, 2) { P { x, y } => { x + y } _ => { 0 } }", 3),
    # A false guard leaves the locals as they were; the next case binds.
    ("x = 10\nmatch 5 { x if x > 7 => { 1 } y => { [x, y] } }", [10, 5]),
])
def test_match_patterns_run_alike(source, expected):
    assert both(source) == (expected, expected)


def test_no_case_matches():
    with pytest.raises(RuntimeError, match="No matching pattern"):
        run_unified(python_ir("match 4 { 1 => { 1 } }"))


@pytest.mark.parametrize("pattern", [
    kiln.PatternEnum("Color", "Red"),
    kiln.PatternLiteral(kiln.Op(Op.NEG, (1,))),
    "not a pattern",
])
def test_python_patterns_the_compiler_does_not_take(pattern):
    tree = kiln.Op(Op.OP_MATCH, (1, ((pattern, None, 1),)))
    with pytest.raises(RuntimeError, match="^unsupported match pattern$"):
        kiln.Compiler().compile(tree)


def test_python_cases_errors_pass_on():
    with pytest.raises(TypeError):
        kiln.Compiler().compile(kiln.Op(Op.OP_MATCH, (1, 5)))
    bad_field = kiln.PatternStruct("P", [3], None)
    with pytest.raises(TypeError):
        kiln.Compiler().compile(kiln.Op(Op.OP_MATCH, (1, ((bad_field, None, 1),))))
    with pytest.raises(SyntaxError, match="match requires 2 args, got 1"):
        kiln.Compiler().compile(kiln.Op(Op.OP_MATCH, (1,)))


def test_python_only_target_shapes():
    a, b, x = kiln.Ref("a"), kiln.Ref("b"), kiln.Ref("x")
    value = kiln.Op(Op.LIST_LITERAL, (1, kiln.Op(Op.LIST_LITERAL, (2, 3))))
    result = kiln.Op(Op.LIST_LITERAL, (x, a, b))
    # A list inside the targets is a tuple pattern.
    nested = kiln.Compiler().compile([kiln.Op(Op.SET_LOCALS, ((x, [a, b]), value, True)), result])
    assert MATCH_ASSIGN_PATTERN_VM in ops(nested)
    assert run_code(nested) == [1, 2, 3]
    # A lone list of names under "names" unpacks.
    flat = kiln.Op(Op.SET_LOCALS, (kiln.Op(Op.LIST_LITERAL, (7, 8)),), {"names": ["a", kiln.Lvalue("b")]})
    code = kiln.Compiler().compile([flat, kiln.Op(Op.LIST_LITERAL, (a, b))])
    assert UNPACK_SEQUENCE in ops(code) and run_code(code) == [7, 8]
    # The tuple flag on one name unpacks a one-element value.
    one = kiln.Compiler().compile([kiln.Op(Op.SET_LOCALS, ((a,), kiln.Op(Op.LIST_LITERAL, (4,)), True)), a])
    assert (UNPACK_SEQUENCE, 1) in one.bytecode and run_code(one) == 4


def test_python_target_failures():
    a = kiln.Ref("a")
    attribute = kiln.Op(Op.GETATTR, (a, "f"))
    with pytest.raises(RuntimeError, match="^Unsupported complex assignment pattern in VM compiler$"):
        kiln.Compiler().compile(kiln.Op(Op.SET_LOCALS, ((attribute, ("*", a)), 1, True)))
    with pytest.raises(TypeError, match="^Cannot extract variable name from type: int$"):
        kiln.Compiler().compile(kiln.Op(Op.SET_LOCALS, ((a, ("*", 5)), 1, True)))


def test_pure_call_on_a_lambda_marks_it_pure():
    tree = python_ir("f = pure((x) => { x })\nf")
    (fn,) = [c for c in kiln.Compiler().compile(tree).constants if isinstance(c, kiln.CodeObject)]
    assert fn.is_pure and fn.name == "<lambda>"


def test_given_up_pattern_releases_its_literals():
    value = object()
    given_up = kiln.PatternOr([kiln.PatternLiteral(value), kiln.PatternEnum("E", "A")])
    tree = kiln.Op(Op.OP_MATCH, (1, ((given_up, None, 1),)))
    before = sys.getrefcount(value)
    for _ in range(20):
        with pytest.raises(RuntimeError):
            kiln.Compiler().compile(tree)
    assert sys.getrefcount(value) == before
