"""Functions and lambdas of the tree-walking executor: construction, binding
of arguments to parameter descriptors, tail calls, typed parameters, and the
CALL operation with struct methods, `super` and `init`."""

import sys

import pytest

import brisel.nodes
from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O


def op(name, *args, tail=False, kwargs=None):
    node = kiln.Op(getattr(O, name), args, kwargs)
    node.tail = tail
    return node


def ref(name):
    return kiln.Ref(name)


def call(callee, *args, tail=False, kwargs=None):
    return op("CALL", callee, *args, tail=tail, kwargs=kwargs)


class Ctx(kiln.ContextBase):
    """A context that takes new attributes, as the package's Context does."""


@pytest.fixture
def reg():
    return kiln.Registry(Ctx())


def depth(reg):
    return reg.ctx.locals.depth()


# ---- Function and Lambda objects ---------------------------------------------

def test_function_fields_defaults_and_a_missing_argument(reg):
    body = op("LIST_LITERAL", ref("a"), ref("b"))
    f = kiln.Function("f", ("a", ("b", None)), body, reg)
    assert f.params == ["a", ("b", None)] and type(f.params) is list
    assert f.jit_func_id == f"func_f_{id(f.params):x}"
    assert f.body is body and f.registry is reg and isinstance(f.closure_scope, dict)
    assert f(1) == [1, None] and f(1, b=2) == [1, 2]
    with pytest.raises(TypeError, match=r"^Missing required argument: 'a'$"):
        f()
    assert depth(reg) == 1  # the failing call popped its frame


def test_front_end_descriptors_are_three_element_tuples(reg):
    # (name, default, annotation) with None for no default; a default node
    # is evaluated in the new frame, after the other parameters are bound.
    f = kiln.Function("g", [("a", None, None), ("b", op("ADD", ref("a"), 1), "int")],
                      op("LIST_LITERAL", ref("a"), ref("b")), reg)
    assert f(1) == [1, 2] and f(1, 5) == [1, 5] and f(b=3, a=2) == [2, 3]
    with pytest.raises(TypeError, match=r"^Missing required argument: 'a'$"):
        f()
    with pytest.raises(TypeError, match="^typed parameter expects 'int' but got 'str'$"):
        f(1, "x")


@pytest.mark.parametrize("params, args, kwargs, bound", [
    (["a", ("*", "rest")], (1,), {}, {"a": 1, "rest": []}),
    (["a", ("*", "rest")], (1, 2, 3), {}, {"a": 1, "rest": [2, 3]}),
    (["a"], (1, 2, 3), {}, {"a": 1}),                      # extra positionals are ignored
    (["a"], (1,), {"z": 9}, {"a": 1, "z": 9}),             # an unknown keyword is a local
    ([], (1,), {"z": 9}, {}),                               # no parameters bind nothing
])
def test_argument_binding(reg, params, args, kwargs, bound):
    seen = {}
    def snapshot():
        seen.update(reg.ctx.locals.items())
    f = kiln.Lambda(kiln.Call(snapshot, ()), reg, params)
    f(*args, **kwargs)
    assert {k: v for k, v in seen.items() if k in bound or k in {"a", "rest", "z"}} == bound


@pytest.mark.parametrize("make, text", [
    (lambda reg: kiln.Lambda(None, reg), "<Lambda>"),
    (lambda reg: kiln.Lambda(None, reg, ["a", ("b", 1), ("*", "r")]), "<Lambda (a, b, *)>"),
    (lambda reg: kiln.Function("f", [], None, reg), "<Function f()>"),
    (lambda reg: kiln.Function("f", ("x", ()), None, reg), "<Function f(x)>"),
])
def test_repr(reg, make, text):
    assert repr(make(reg)) == text


def test_lambda_fields(reg):
    body = op("ADD", 1, 2)
    lam = kiln.Lambda(body, reg)
    assert lam.params == [] and lam.jit_func_id == f"lambda_{id(body):x}" and lam() == 3


def test_a_return_signal_gives_its_value_and_loop_signals_pass_out(reg):
    class Early(brisel.nodes.ReturnValue):
        pass

    def leave():
        raise Early(7)
    assert kiln.Lambda(kiln.Call(leave, ()), reg)() == 7
    with pytest.raises(brisel.nodes.BreakLoop):
        kiln.Lambda(op("OP_BREAK"), reg)()
    assert depth(reg) == 1


def test_a_struct_argument_from_python_is_a_fresh_object(reg):
    reg.exec_stmt(op("OP_STRUCT", "P", (("x", False, None),)))
    p = reg.ctx.globals["P"](1)
    ident = kiln.Lambda(ref("p"), reg, ["p"])
    got = ident(p)
    assert got == p and got is not p
    # Called by the executor the body gets the caller's object.
    reg.ctx.locals._set("ident", ident)
    reg.ctx.locals._set("p", p)
    assert reg.exec_stmt(call(ref("ident"), ref("p"))) is p


# ---- tail calls ------------------------------------------------------------------

def countdown(reg, done="done"):
    """count = (n) => { if n == 0 { done } else { return count(n - 1) } } with the
    recursive call in tail position."""
    n = ref("n")
    body = op("OP_IF", [(op("EQ", n, 0), done),
                        (True, op("OP_RETURN", call(ref("count"), op("SUB", n, 1), tail=True)))])
    f = kiln.Lambda(body, reg, ["n"])
    reg.ctx.locals._set("count", f)
    return f


def test_a_million_tail_self_calls_use_no_stack_and_no_frames(reg):
    frames = []
    reg.ctx.globals["probe"] = lambda: frames.append(depth(reg)) or "done"
    f = countdown(reg, done=kiln.Call(ref("probe"), ()))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        assert f(1_000_000) == "done"
    finally:
        sys.setrecursionlimit(old)
    assert frames == [2] and depth(reg) == 1


def test_without_tail_calls_the_call_is_made_at_once(reg):
    reg.ctx.tco_enabled = False
    f = countdown(reg)
    assert f(20) == "done"
    node = call(ref("count"), 3, tail=True)
    assert reg.exec_stmt(node) == "done"


def test_a_tail_call_to_another_callable_is_an_ordinary_call(reg):
    reg.ctx.globals["twice"] = lambda x: 2 * x
    f = kiln.Lambda(op("OP_RETURN", call(ref("twice"), ref("n"), tail=True)), reg, ["n"])
    assert f(4) == 8


def test_a_tail_call_value_carries_the_context_for_pass_context(reg):
    def needs(ctx, x):
        return ctx, x
    needs.pass_context = True
    reg.ctx.globals["needs"] = needs
    value = reg.exec_stmt(call(ref("needs"), 5, tail=True))
    assert type(value).__name__ == "TailCall"
    assert value.func is needs and value.args == (reg.ctx, 5) and value.kwargs == {}
    assert reg.exec_stmt(call(ref("needs"), 5)) == (reg.ctx, 5)


# ---- typed parameters -------------------------------------------------------------

def typed(reg, annotation):
    return kiln.Function("t", [("v", None, annotation)], ref("v"), reg)


@pytest.mark.parametrize("annotation, value, expected", [
    ("float", 3, 3.0),
    ("float", True, 1.0),
    ("int", True, 1),
    ("float | str", 3, 3),
    ("set", [1], [1]),
    ("no such thing", "x", "x"),
])
def test_typed_parameters_that_pass(reg, annotation, value, expected):
    got = typed(reg, annotation)(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("annotation, value, message", [
    ("float", 10 ** 400, "int too large to convert to float"),
    ("bool", 1, "typed parameter expects 'bool' but got 'int'"),
    ("None", 0, "typed parameter expects 'None' but got 'int'"),
    ("list", (1,), "typed parameter expects 'list' but got 'tuple'"),
    ("set[int]", [1], "typed parameter expects 'set[int]' but got 'list'"),
    ("set[int]", frozenset({1}), "typed parameter expects 'set[int]' but got 'frozenset'"),
    ("tuple[int, str]", (1, "a", 2), "typed parameter expects 'tuple[int, str]' but got a tuple of length 3"),
    ("tuple[int]", (1, 2), "typed parameter expects 'tuple[int]' but got a tuple of length 2"),
    ("dict[str, int]", {"a": "b"}, "typed parameter expects 'dict[str, int]' but a value has the wrong type"),
    ("list[int]", [1, "x"], "typed parameter expects 'list[int]' but an element has the wrong type"),
])
def test_typed_parameters_that_fail(reg, annotation, value, message):
    with pytest.raises(TypeError) as info:
        typed(reg, annotation)(value)
    assert str(info.value) == message
    assert depth(reg) == 1


def test_callable_annotation_counts_required_parameters(reg):
    with_default = kiln.Lambda(None, reg, ["a", "b", ("c", 5)])
    without = kiln.Lambda(None, reg, ["a", "b", "c"])
    check = typed(reg, "(int, int) -> int")
    assert check(with_default) is with_default
    with pytest.raises(TypeError, match=r"taking 2 argument\(s\) but the function requires 3$"):
        check(without)
    with pytest.raises(TypeError, match="but got a non-callable value$"):
        check(3)


def test_named_annotations_know_structs_unions_and_traits(reg):
    reg.exec_stmt(op("UNION_DEF", "Shape", (), (("Circle", (("r", "float"),)), ("Dot", ()))))
    reg.exec_stmt(op("OP_STRUCT", "Other", ()))
    circle = reg.ctx.globals["Shape"].Circle(1.0)
    assert typed(reg, "Shape")(circle) == circle
    assert typed(reg, "Shape")(reg.ctx.globals["Shape"].Dot) == reg.ctx.globals["Shape"].Dot
    with pytest.raises(TypeError, match="^typed parameter expects 'Other' but got 'Shape.Circle'$"):
        typed(reg, "Other")(circle)
    reg.exec_stmt(op("UNION_DEF", "Box", ("T",), (("Full", (("v", "T"),)),)))
    assert typed(reg, "Box[int]")(reg.ctx.globals["Box"].Full(1)) is not None
    with pytest.raises(TypeError, match=r"^typed parameter expects 'Box\[int\]' but a payload field has the wrong type$"):
        typed(reg, "Box[int]")(reg.ctx.globals["Box"].Full("x"))
    reg.exec_stmt(op("TRAIT_DEF", "Drawable", (), ()))
    with pytest.raises(TypeError, match="^typed parameter expects 'Drawable' but got 'int'$"):
        typed(reg, "Drawable")(3)


def test_check_return(reg):
    assert reg.exec_stmt(op("CHECK_RETURN", 2, "float")) == 2.0
    with pytest.raises(TypeError, match="^typed parameter expects 'str' but got 'int'$"):
        reg.exec_stmt(op("CHECK_RETURN", 2, "str"))
