"""The tree-walking executor's Registry: construction, statement dispatch,
identifier resolution and the operator handlers, against the real Op, Call
and Ref classes and the package's opcode enumeration."""

import decimal
import threading
import types

import pytest

import brisel.exc
import brisel.nodes
import brisel.semantic.opcode as opcode_module
import brisel.suggest
from brisel import _kiln as kiln
from brisel.context import Context
from brisel.semantic.opcode import OpCode as O


@pytest.fixture
def reg():
    return kiln.Registry(Context())


def op(name, *args, start_byte=None, **kwargs):
    return kiln.Op(getattr(O, name), args, kwargs or None, start_byte=start_byte)


class Recorder:
    """Calls made through `call(tag, value)` nodes, in order."""

    def __init__(self):
        self.seen = []

    def call(self, tag, value=None):
        def note():
            self.seen.append(tag)
            return value
        return kiln.Call(note, ())


def failing(message="boom"):
    def fail():
        raise ValueError(message)
    return kiln.Call(fail, ())


# ---- construction -----------------------------------------------------------

def test_a_fresh_registry_holds_its_context_and_the_internals_map(reg):
    ctx = Context()
    r = kiln.Registry(context=ctx)
    assert r.ctx is ctx
    assert r.internals is r.internals
    assert len(r.internals) == 67 and set(r.internals.values()) == {True}
    assert O.DIV in r.internals and O.ADD_INT not in r.internals
    assert r.take_error_byte() == -1 and r.cache_enabled is True
    r.cache_enabled = False
    r.enable_cache(True)
    r.enable_cache()
    assert r.cache_enabled is False

    class Sub(kiln.Registry):
        pass

    sub = Sub(ctx)
    assert type(sub) is Sub and sub.exec_stmt(op("ADD", 1, 2)) == 3


def test_construction_fails_on_a_missing_opcode_name(monkeypatch):
    names = {m.name: m.value for m in O if m.name != "EXC_INFO"}
    monkeypatch.setattr(opcode_module, "OpCode", types.SimpleNamespace(**names))
    with pytest.raises(AttributeError, match="EXC_INFO"):
        kiln.Registry(Context())


def test_control_flow_ops_must_fit_in_32_bits(monkeypatch):
    monkeypatch.setattr(opcode_module, "CONTROL_FLOW_OPS", [O.OP_IF, 2**31])
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        kiln.Registry(Context())
    monkeypatch.setattr(opcode_module, "CONTROL_FLOW_OPS", [-5])
    kiln.Registry(Context())
    monkeypatch.setattr(opcode_module, "CONTROL_FLOW_OPS", ["OP_IF"])
    with pytest.raises(TypeError):
        kiln.Registry(Context())


def test_the_package_context_installs_its_lambda_hook():
    ctx = Context()
    r = kiln.Registry(ctx)
    ctx._registry = r
    assert r.internals[O.OP_LAMBDA] == r._lambda


def test_a_registry_is_bound_to_its_thread(reg):
    caught = []

    def other():
        for use in (lambda: reg.exec_stmt(1), lambda: reg.ctx, lambda: reg._pop()):
            try:
                use()
            except BaseException as e:  # the binding's panic exception
                caught.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert caught == ["_kiln::core::registry::Registry is unsendable, but sent to another thread"] * 3


def test_a_context_and_its_registry_are_collected_together():
    import gc
    dropped = []

    class Ctx(kiln.ContextBase):
        def __del__(self):
            dropped.append(True)

    ctx = Ctx()
    ctx._registry = kiln.Registry(ctx)
    ctx._registry._push(ctx)
    del ctx
    gc.collect()
    assert dropped == [True]


def test_method_arguments_bind_like_python_functions(reg):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'stmt'"):
        reg.exec_stmt()
    assert reg.exec_stmt(stmt=op("ADD", 1, 2)) == 3
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        reg._add(x=1)
    with pytest.raises(TypeError) as info:
        reg.resolve_ident(5)
    assert "while processing 'ident'" in info.value.__notes__
    with pytest.raises(TypeError):
        reg.resolve_ident("x", check=1)
    with pytest.raises(TypeError):
        reg.enable_cache(1)
    with pytest.raises(TypeError):
        reg.cache_enabled = 1


# ---- statement execution ---------------------------------------------------------

def test_plain_values_are_their_own_value(reg):
    for value in (5, "x", None, (1, 2), [op("ADD", 1, 2)], {"a": op("ADD")}):
        assert reg.exec_stmt(value) is value
    assert reg.resolve_stmt(op("MUL", 2, 3)) == 6


def test_two_operand_nodes_without_keywords_take_the_direct_path(reg):
    class Right:
        def __radd__(self, other):
            return "reflected"

    assert reg.exec_stmt(op("ADD", 1, 2)) == 3
    direct = op("ADD", 1, 2)
    direct.kwargs = None
    assert reg.exec_stmt(direct) == 3
    # The direct path calls a.__add__(b) alone; the fold goes through
    # operator.add, which tries the reflected method.
    assert reg.exec_stmt(op("ADD", 1, Right())) == "reflected"
    direct.args = (1, Right())
    assert reg.exec_stmt(direct) is NotImplemented


def test_args_must_be_a_tuple_before_anything_is_evaluated(reg):
    rec = Recorder()
    node = op("ADD")
    node.args = [rec.call("a", 1)]
    with pytest.raises(TypeError):
        reg.exec_stmt(node)
    assert rec.seen == []


class Op:
    """Any class named Op is an operation node."""

    def __init__(self, ident, args, kwargs=None):
        self.ident, self.args, self.kwargs, self.start_byte = ident, args, kwargs, None


def test_nodes_are_known_by_their_class_name(reg):
    assert reg.exec_stmt(Op(O.MUL, (2, 3), {})) == 6
    assert reg.exec_stmt(Op(O.MUL, (2, 3))) == 6
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        reg.exec_stmt(Op(2**40, (1,)))

    class Named(kiln.Op):
        """A subclass with another name is a plain value."""

    node = Named(O.MUL, (2, 3))
    assert reg.exec_stmt(node) is node


def test_unknown_opcodes_and_the_internals_fallback(reg):
    with pytest.raises(RuntimeError, match="^Unknown operation: 999$"):
        reg.exec_stmt(kiln.Op(999, (1,)))
    # DIV has an internals entry but no built-in handler: the initial True
    # is not callable, and it is cached.
    node = op("DIV", op("ADD", 4, 4), 2, scale=op("ADD", 1, 1))
    with pytest.raises(TypeError, match="'bool' object is not callable"):
        reg.exec_stmt(node)
    reg.internals[O.DIV] = lambda a, b, scale: a / b * scale
    with pytest.raises(TypeError, match="not callable"):
        reg.exec_stmt(node)
    reg.clear_cache()
    assert reg.exec_stmt(node) == 8.0
    # With caching off every evaluation reads internals.
    reg.cache_enabled = False
    reg.internals[O.DIV] = lambda a, b, scale: "fresh"
    assert reg.exec_stmt(node) == "fresh"


def test_control_flow_handlers_from_internals_get_raw_operands(reg):
    seen = []
    reg.internals[O.OP_LAMBDA] = lambda *args, **kwargs: seen.append((args, kwargs)) or "made"
    body = op("ADD", 1, 2)
    assert reg.exec_stmt(op("OP_LAMBDA", ["x"], body, tag=body)) == "made"
    assert seen == [((["x"], body), {"tag": body})]
    node = op("OP_LAMBDA", 1)
    node.kwargs = None
    with pytest.raises(AttributeError):
        reg.exec_stmt(node)


def test_setting_cache_enabled_during_an_evaluation_is_refused(reg):
    def flip():
        reg.cache_enabled = False

    reg.internals[O.DIV] = flip
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reg.exec_stmt(op("DIV"))
    assert reg.cache_enabled is True
    reg.cache_enabled = False
    assert reg.cache_enabled is False


def test_the_deepest_failing_node_keeps_its_start_byte(reg):
    inner = op("GETATTR", 1, "nope", start_byte=9)
    middle = op("ADD", inner, 1, start_byte=5)
    outer = op("ADD", middle, 2, start_byte=1)
    with pytest.raises(AttributeError):
        reg.exec_stmt(outer)
    assert reg.take_error_byte() == 9
    assert reg.take_error_byte() == -1
    # A node without a position leaves it to the next enclosing one.
    with pytest.raises(AttributeError):
        reg.exec_stmt(op("ADD", op("GETATTR", 1, "nope"), 1, start_byte=4))
    assert reg.take_error_byte() == 4


def test_control_flow_signals_are_not_failures(reg):
    def leave():
        raise brisel.nodes.ReturnValue(1)

    reg.internals[O.DIV] = leave
    with pytest.raises(brisel.nodes.ReturnValue):
        reg.exec_stmt(op("ADD", op("DIV", start_byte=3), 1, start_byte=2))
    assert reg.take_error_byte() == -1


def test_call_nodes(reg):
    got = []

    def callee(*args, **kwargs):
        got.append((args, kwargs))
        return "called"

    assert reg.exec_stmt(kiln.Call(callee, (op("ADD", 1, 2),), {"k": op("MUL", 2, 3)})) == "called"
    callee.pass_context = True
    reg.exec_stmt(kiln.Call(callee, (1,), {}))
    assert got == [((3,), {"k": 6}), ((reg.ctx, 1), {})]

    class Moody:
        @property
        def pass_context(self):
            raise RuntimeError("no")

        def __call__(self, *args):
            return args

    assert reg.exec_stmt(kiln.Call(Moody(), (1,))) == (1,)
    bad = kiln.Call(callee, ())
    bad.args = [1]
    with pytest.raises(TypeError):
        reg.exec_stmt(bad)


# ---- operand unwrapping -------------------------------------------------------

@pytest.mark.parametrize("args, result", [
    ((["a", "b"], "c"), "ab"),      # a list supplies the operands, the rest is ignored
    ((("a", "b"),), "ab"),          # a lone tuple of two or more: its items
    ((("a",),), "a"),               # a lone one-item tuple: its item
    (((("a", "b"),),), (("a", "b"),)),  # ... unless that item is a tuple: the tuple itself
    (((),), ()),
    (("a", "b"), "ab"),
    ((), 0),
])
def test_operand_unwrapping(reg, args, result):
    # One operand comes back unchanged, several are concatenated.
    assert reg._add(*args) == result
    assert reg.exec_stmt(kiln.Op(O.ADD, args)) == result


def test_a_list_that_shrinks_while_evaluated_ends_the_walk(reg):
    items = []
    items.extend(["a", kiln.Call(items.pop, ()), "c"])
    assert reg._add(items) == "ac"


# ---- operator handlers ---------------------------------------------------------

@pytest.mark.parametrize("method, args, result", [
    ("_add", (), 0), ("_sub", (), 0), ("_mul", (), 1),
    ("_sub", (5,), 5), ("_sub", (10, 3, 2), 5), ("_pow", (2, 3, 2), 64),
    ("_truediv", (8, 2, 2), 2.0), ("_floordiv", (7, 2), 3), ("_mod", (7, 4), 3),
    ("_bit_or", (1, 2, 4), 7), ("_bit_and", (7, 6), 6), ("_bit_xor", (7, 1), 6),
    ("_lshift", (1, 3), 8), ("_rshift", (16, 2), 4),
    ("_add", ([1, 2, 3],), 6),
])
def test_folds(reg, method, args, result):
    assert getattr(reg, method)(*args) == result


@pytest.mark.parametrize("method", ["_truediv", "_floordiv", "_mod", "_pow", "_bit_or", "_bit_xor",
                                    "_bit_and", "_lshift", "_rshift"])
def test_folds_without_a_default_need_an_operand(reg, method):
    with pytest.raises(TypeError, match="^requires at least one argument$"):
        getattr(reg, method)()


def test_typed_opcodes_fold_like_the_generic_ones(reg):
    for name, result in [("ADD_INT", 6), ("ADD_FLOAT", 6), ("SUB_INT", -4), ("SUB_FLOAT", -4),
                         ("MUL_INT", 6), ("MUL_FLOAT", 6), ("DIV_FLOAT", 1 / 6)]:
        assert reg.exec_stmt(op(name, 1, 2.0, 3)) == result, name


def test_a_fold_stops_at_the_first_failing_operand(reg):
    rec = Recorder()
    with pytest.raises(ValueError):
        reg._sub(rec.call("a", 1), failing(), rec.call("c", 1))
    assert rec.seen == ["a"]


def test_unary_methods(reg):
    assert reg._neg(5) == -5 and reg._pos(op("SUB", 0, 3)) == -3 and reg._inv(5) == -6
    assert reg.exec_stmt(op("NEG", 2)) == -2 and reg.exec_stmt(op("BNOT", 0)) == -1
    with pytest.raises(AttributeError):
        reg._neg("x")
    # Without an operand NEG has no built-in handler: the fallback runs.
    with pytest.raises(TypeError, match="not callable"):
        reg.exec_stmt(op("NEG"))


def test_logical_operators_give_bools_and_short_circuit(reg):
    rec = Recorder()
    assert reg._bool_or(0, "", 5) is True
    assert reg._bool_or(1, failing()) is True
    assert reg._bool_or() is False and reg._bool_and() is True
    assert reg._bool_and(1, 0, failing()) is False
    assert reg._bool_not(0) is True and reg.exec_stmt(op("NOT", [1])) is False
    assert reg._null_coalesce(None, rec.call("b", "second")) == "second"
    assert reg._null_coalesce(0, rec.call("never")) == 0
    assert rec.seen == ["b"]
    with pytest.raises(TypeError):
        reg._null_coalesce(1)


def test_comparisons_chain_after_evaluating_every_operand(reg):
    rec = Recorder()
    assert reg._lt(1, 2, 3) is True
    assert reg._lt(3, 2, rec.call("late", 9)) is False
    assert rec.seen == ["late"]
    assert reg._eq(1) is True and reg._ne() is True
    assert reg._ge(3, 3, 1) is True and reg._gt(3, 3) is False and reg._le(1, 1) is True

    class Elementwise:
        def __eq__(self, other):
            return []

    assert reg._eq(Elementwise(), 1) is False
    with pytest.raises(TypeError):
        reg._lt(1, "a")


def test_membership_and_identity(reg):
    x = object()
    assert reg._in(2, [1, 2]) is True and reg._not_in(2, [1, 2]) is False
    assert reg._is(x, x) is True and reg._is_not(x, x) is False
    for method, word in [("_in", "in"), ("_not_in", "not in"), ("_is", "is"), ("_is_not", "is not")]:
        with pytest.raises(TypeError, match=f"^'{word}' requires two arguments$"):
            getattr(reg, method)(1)


def test_attribute_and_item_access(reg):
    target = types.SimpleNamespace(a=1)
    box = {}
    assert reg._getattr(target, "a") == 1
    assert reg._setattr(target, "b", op("ADD", 1, 1)) == 2 and target.b == 2
    assert reg._setitem(box, "k", 3) == 3 and reg._getitem(box, "k") == 3
    assert reg._slice(1, None, 2) == slice(1, None, 2)
    assert reg.exec_stmt(op("GETITEM", [10, 20, 30], op("SLICE", 1, None, None))) == [20, 30]
    rec = Recorder()
    with pytest.raises(TypeError):
        reg._getattr(rec.call("obj", target), 1)
    assert rec.seen == ["obj"]
    with pytest.raises(KeyError):
        reg._getitem(box, "missing")
    for method, message in [("_getattr", "getattr requires 2 arguments: parent, ident"),
                            ("_getitem", "getitem requires 2 arguments: obj, index"),
                            ("_setattr", "setattr requires 3 arguments: obj, attr, value"),
                            ("_setitem", "setitem requires 3 arguments: obj, index, value"),
                            ("_slice", "slice requires 3 arguments: start, stop, step")]:
        with pytest.raises(TypeError, match=f"^{message}$"):
            getattr(reg, method)(rec.call("never", 1))
    assert rec.seen == ["obj"]


# ---- stack, introspection ------------------------------------------------------

def test_the_value_stack(reg):
    reg.exec_stmt(op("PUSH", 1))
    reg._push(2)
    value = object()
    assert reg._push_peek(value) is value
    assert reg.exec_stmt(op("POP")) is value
    assert reg._pop() == 2 and reg.exec_stmt(op("POP")) == 1
    with pytest.raises(IndexError, match="^Stack is empty$"):
        reg._pop()
    with pytest.raises(ValueError):
        reg._push(failing())
    with pytest.raises(IndexError):
        reg._pop()


def test_type_of(reg):
    class Sub(int):
        pass

    variant = kiln.Pipeline().execute("enum Color { Red; Green }\nColor.Red")
    point = kiln.Pipeline().execute("struct Point { x }\nPoint(1)")
    cases = [(None, "nil"), (True, "bool"), (Sub(3), "int"), (1.5, "float"), ("s", "string"),
             ([], "list"), ((1,), "tuple"), ({}, "dict"), (frozenset(), "set"), (int, "function"),
             (len, "function"), (decimal.Decimal(1), "Decimal"), (variant, "Color"), (point, "Point"),
             (object(), "object")]
    for value, name in cases:
        assert reg.exec_stmt(kiln.Op(O.TYPE_OF, (value,))) == name, value


def test_globals_and_locals(reg):
    ctx = reg.ctx
    ctx.globals["g"] = 1
    ctx.locals["x"] = 2
    copy = reg.exec_stmt(op("GLOBALS"))
    copy["new"] = 3
    assert "new" not in ctx.globals and copy["g"] == 1
    assert reg.exec_stmt(op("LOCALS")) == {"x": 2}
    assert reg.exec_stmt(op("EXC_INFO")) == (None, None, None)


# ---- identifier resolution --------------------------------------------------------

def test_names_resolve_through_result_locals_and_globals(reg):
    ctx = reg.ctx
    ctx.globals.update(g=1, shadow="global", nothing=None, _="global _")
    ctx.locals["shadow"] = "local"
    ctx.result = "last"
    assert [reg.exec_stmt(kiln.Ref(n)) for n in ("g", "shadow", "_")] == [1, "local", "last"]
    assert reg.resolve_ident("nothing") is None
    assert reg.resolve_ident("missing", check=False) is None


def test_an_unbound_name_raises_with_a_suggestion(reg):
    reg.ctx.globals["counter"] = 1
    with pytest.raises(brisel.exc.BriselNameError) as info:
        reg.exec_stmt(kiln.Ref("countr", start_byte=7))
    assert info.value.suggestions == ["counter"]
    assert reg.take_error_byte() == 7


def test_suggestion_candidates_and_results(reg, monkeypatch):
    ctx = reg.ctx
    ctx.locals["both"] = 1
    ctx.globals.update(both=2, other=3)
    calls = []
    for answer, suggestions in [("both", []), (None, []), ([], []), (["x", "y"], ["x"])]:
        monkeypatch.setattr(brisel.suggest, "suggest_name",
                            lambda name, cands, answer=answer: calls.append(cands) or answer)
        with pytest.raises(brisel.exc.BriselNameError) as info:
            reg.resolve_ident("bth")
        assert info.value.suggestions == suggestions
    assert [c for c in calls[0] if c in ("both", "other")] == ["both", "both", "other"]
    monkeypatch.setitem(__import__("sys").modules, "brisel.suggest", None)
    with pytest.raises(ImportError):
        reg.resolve_ident("bth")


def test_resolution_survives_odd_contexts():
    class Locals:
        def contains(self, name):
            raise RuntimeError("broken")

    class Missing(dict):
        def __missing__(self, key):
            return "made up"

    class Namespace(types.SimpleNamespace):
        """A registry holds its context weakly."""

    ctx = Namespace(locals=Locals(), globals={"g": 1})
    assert kiln.Registry(ctx).resolve_ident("g") == 1
    r = kiln.Registry(Namespace(globals=Missing()))
    assert r.resolve_ident("g", check=False) is None
    # A registry needs a globals dict to be built; a context may swap it later.
    odd = Namespace(globals={})
    r = kiln.Registry(odd)
    odd.globals = ["not a dict"]
    assert r.resolve_ident("g", check=False) is None
    with pytest.raises(AttributeError):
        r.resolve_ident("_")
