"""The tree-walking executor's statements: if, while, for, blocks and the
loop signals, assignment with unpacking, try and raise, literals, f-strings
and the spread helpers, against the real Op, Ref and Scope classes."""

import gc
import weakref

import pytest

import brisel.exc
import brisel.nodes
from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O
from small_stack import on_small_stack


def op(name, *args, start_byte=None):
    return kiln.Op(getattr(O, name), args, None, start_byte=start_byte)


def ref(name):
    return kiln.Ref(name)


def assign(target, value, *rest):
    return op("SET_LOCALS", target, value, *rest)


def block(*statements):
    return op("OP_BLOCK", *statements)


class Ctx(kiln.ContextBase):
    """A context a registry can hold weakly (the package's Context is one too)."""


@pytest.fixture
def reg():
    return kiln.Registry(Ctx())


def names_of(reg):
    return dict(reg.ctx.locals.items())


class Recorder:
    """Calls made through `call(tag, value)` nodes, in order."""

    def __init__(self):
        self.seen = []

    def call(self, tag, value=None):
        def note():
            self.seen.append(tag)
            return value
        return kiln.Call(note, ())


def raising(exc):
    def fail():
        raise exc
    return kiln.Call(fail, ())


# ---- if ----------------------------------------------------------------------

def test_if_takes_the_first_true_branch_and_evaluates_nothing_after_it(reg):
    rec = Recorder()
    branches = [(rec.call("c1", False), rec.call("b1", 1)), (rec.call("c2", True), rec.call("b2", 2)),
                (rec.call("c3", True), rec.call("b3", 3))]
    assert reg._if(branches) == 2
    assert rec.seen == ["c1", "c2", "b2"]
    # Elements after the second are ignored; no true branch gives the else
    # block's value, or None.
    assert reg._if([(False, 1, "ignored")], 9) == 9
    assert reg._if([(False, 1)]) is None and reg._if([(False, 1)], None) is None
    assert reg.exec_stmt(op("OP_IF", [(True, block(1, 2))])) == 2


def test_an_if_branch_block_binds_into_the_enclosing_frame(reg):
    reg._if([(True, block(assign((ref("x"),), 5)))])
    assert reg.ctx.locals.depth() == 1 and names_of(reg)["x"] == 5


@pytest.mark.parametrize("args, error, message", [
    ((), TypeError, "^if requires at least 1 argument: branches$"),
    (([(True,)],), TypeError, r"^Each branch must be a \(condition, block\) tuple$"),
    (([[True, 1]],), TypeError, "not an instance of"),
    ((5,), TypeError, "not iterable"),
])
def test_if_argument_errors(reg, args, error, message):
    with pytest.raises(error, match=message):
        reg._if(*args)


# ---- while -------------------------------------------------------------------

def counting_loop(stop_at, signal, limit=5):
    """while i < limit { i = i + 1; if i == stop_at { signal }; i * 10 }"""
    i = ref("i")
    return op("OP_WHILE", op("LT", i, limit), block(
        assign((i,), op("ADD", i, 1)),
        op("OP_IF", [(op("EQ", i, stop_at), op(signal))]),
        op("MUL", i, 10)))


def test_while_results_with_break_and_continue(reg):
    reg._set_locals((ref("i"),), 0)
    assert reg.exec_stmt(counting_loop(3, "OP_BREAK")) == 20
    reg._set_locals((ref("i"),), 0)
    # A continue in the last iteration keeps the previous iteration's value.
    assert reg.exec_stmt(counting_loop(5, "OP_CONTINUE")) == 40
    rec = Recorder()
    assert reg._while(False, rec.call("body")) is None and rec.seen == []
    with pytest.raises(TypeError, match="^while requires 2 arguments: condition, block$"):
        reg._while(True)


def test_a_break_ends_only_the_innermost_loop(reg):
    reg._set_locals((ref("n"),), 0)
    inner = op("OP_FOR", ref("j"), [1, 2, 3], op("OP_BREAK"))
    outer = op("OP_FOR", ref("i"), [1, 2, 3], block(inner, assign((ref("n"),), op("ADD", ref("n"), 1))))
    reg.exec_stmt(outer)
    assert names_of(reg)["n"] == 3 and reg.ctx.locals.depth() == 1


# ---- for -------------------------------------------------------------------

def test_the_frameless_for_saves_and_restores_its_variable(reg):
    reg._set_locals((ref("x"),), 100)
    rec = Recorder()
    assert reg._for(ref("x"), [1, 2, 3], op("MUL", ref("x"), 2)) == 6
    assert names_of(reg)["x"] == 100
    # Unbound before: the scope refuses the deletion, the last item stays.
    reg._for(kiln.Lvalue("y"), [1, 2, 3], rec.call("body"))
    assert names_of(reg)["y"] == 3 and rec.seen == ["body"] * 3


def test_the_framed_for_updates_a_visible_variable_in_place(reg):
    reg._set_locals((ref("x"),), 100)
    reg._for(ref("x"), [1, 2, 3], block(assign((ref("seen"),), ref("x"))))
    assert names_of(reg)["x"] == 3 and "seen" not in names_of(reg)
    assert reg.ctx.locals.depth() == 1


def test_for_with_a_tuple_target_and_a_star_entry(reg):
    total = assign((ref("acc"),), op("ADD", ref("acc"), ref("a"), op("MUL", ref("b"), 10)))
    reg._set_locals((ref("acc"),), 0)
    assert reg._for((ref("a"), ref("b")), [(1, 2), (3, 4)], total) == 64
    reg._for((ref("h"), ("t", "*")), [[1, 2, 3]], None)
    assert names_of(reg)["acc"] == 64 and "h" not in names_of(reg)
    with pytest.raises(brisel.exc.BriselRuntimeError, match="^Cannot unpack 3 values into 2 variables$"):
        reg._for((ref("a"), ref("b")), [(1, 2, 3)], None)
    assert reg.ctx.locals.depth() == 1


def test_for_failures_pop_the_frame_and_break_passes_nested_blocks(reg):
    with pytest.raises(TypeError, match="not iterable"):
        reg._for((ref("a"), ref("b")), 5, None)
    assert reg._for((ref("a"), ref("b")), [], None) is None
    body = block(assign((ref("v"),), ref("i")),
                 op("OP_IF", [(op("EQ", ref("i"), 2), block(assign((ref("w"),), 1), op("OP_BREAK")))]))
    reg._set_locals((ref("i"),), 0)
    assert reg._for(ref("i"), [1, 2, 3], body) is None
    assert reg.ctx.locals.depth() == 1 and names_of(reg)["i"] == 2
    with pytest.raises(ValueError, match="inner"):
        reg._for(ref("i"), [1], block(assign((ref("v"),), 1), raising(ValueError("inner"))))
    assert reg.ctx.locals.depth() == 1
    with pytest.raises(TypeError, match="^for requires 3 arguments: identifier, iterable, block$"):
        reg._for(ref("i"), [])


# ---- blocks, return and the signals --------------------------------------------

def test_a_block_pushes_a_frame_only_for_a_direct_binding(reg):
    assert reg._block() is None
    reg._block(assign((ref("inside"),), 1))
    assert "inside" not in names_of(reg)
    reg._block(op("OP_IF", [(True, assign((ref("branch"),), 2))]))
    assert names_of(reg)["branch"] == 2


def test_pop_scope_failure_replaces_the_outcome():
    class Ctx(kiln.ContextBase):
        def pop_scope(self):
            raise brisel.exc.BriselWeirdError("Cannot pop the global scope.")

    r = kiln.Registry(Ctx())
    with pytest.raises(brisel.exc.BriselWeirdError, match="global scope"):
        r._block(assign((ref("a"),), raising(ValueError("dropped"))))


def test_return_break_and_continue_raise_the_package_signals(reg):
    with pytest.raises(brisel.nodes.ReturnValue) as caught:
        reg._return()
    assert caught.value.value is None
    with pytest.raises(brisel.nodes.ReturnValue) as caught:
        reg.exec_stmt(op("OP_WHILE", True, op("OP_RETURN", 7)))
    assert caught.value.value == 7
    tail = kiln.TailCall(len, ([1],))
    assert reg._return(tail) is tail
    rec = Recorder()
    with pytest.raises(brisel.nodes.BreakLoop):
        reg._break(rec.call("never"))
    with pytest.raises(brisel.nodes.ContinueLoop):
        reg.exec_stmt(op("OP_CONTINUE", rec.call("never")))
    assert rec.seen == [] and reg.take_error_byte() == -1


# ---- assignment and unpacking ------------------------------------------------------

A, B, C, REST, X = ref("a"), ref("b"), ref("c"), ("rest", "*"), kiln.Lvalue("x")


@pytest.mark.parametrize("target, value, flag, bound", [
    ((X,), 5, None, {"x": 5}),
    ((A, B), [1, 2], None, {"a": 1, "b": 2}),
    ((A, REST, B), [1, 2, 3, 4], None, {"a": 1, "rest": [2, 3], "b": 4}),
    ((A, REST, B), [1, 2], None, {"a": 1, "rest": [], "b": 2}),
    ((A, ("*", "rest")), [1, 2, 3], None, {"a": 1, "rest": [2, 3]}),  # the front end's order
    ((X,), [7], None, {"x": [7]}),
    ((X,), [7], True, {"x": 7}),
    ((X,), [7, 8], True, {"x": [7, 8]}),
    ((X,), [7], 1, {"x": [7]}),
    ((A, (B, C)), [1, [2, 3]], None, {"a": 1, "b": 2, "c": 3}),
    ((), [], None, {}),
    (("s",), 4, None, {"s": 4}),
    (((A, REST),), [1, 2], None, {"a": 1, "rest": [2]}),
])
def test_assignment_targets(reg, target, value, flag, bound):
    args = (target, value) if flag is None else (target, value, flag)
    result = reg._set_locals(*args)
    assert {k: v for k, v in names_of(reg).items() if k in "abcxs" or k == "rest"} == bound
    assert result == (7 if flag is True and value == [7] else value)


@pytest.mark.parametrize("target, value, error, message", [
    ((A, B), [1, 2, 3], brisel.exc.BriselRuntimeError, "^Cannot unpack 3 values into 2 variables$"),
    ((A, REST, B), [1], brisel.exc.BriselRuntimeError,
     "^Not enough values to unpack: expected at least 2, got 1$"),
    ((A, B), 5, brisel.exc.BriselTypeError, "^Cannot unpack non-iterable int$"),
    ([A], 5, TypeError, "^Cannot unpack pattern of type list$"),
    ((), [1], brisel.exc.BriselRuntimeError, "^Cannot unpack 1 values into 0 variables$"),
])
def test_assignment_errors_bind_nothing(reg, target, value, error, message):
    with pytest.raises(error, match=message):
        reg._set_locals(target, value)
    assert not set(names_of(reg)) & {"a", "b", "rest"}
    with pytest.raises(TypeError, match="^set_locals requires at least 2 arguments: names, value$"):
        reg._set_locals(target)


def test_assignment_and_the_globals_dict(reg):
    g = reg.ctx.globals
    reg._set_locals((A, B), [1, 2])
    assert g["a"] == 1 and g["b"] == 2
    reg.ctx.push_scope()
    reg._set_locals((A,), 10)
    reg._set_locals((ref("fresh"),), 3)
    assert g["a"] == 10 and "fresh" not in g
    reg.ctx.pop_scope()


def test_let_rec_lambdas_see_each_other(reg):
    reg.internals[O.OP_LAMBDA] = lambda *args: kiln.Lambda(None, reg)
    make = op("OP_LAMBDA", ("n",), None)
    even = reg.exec_stmt(assign((ref("even"),), make))
    odd = reg.exec_stmt(assign(kiln.Lvalue("odd"), make))
    assert even.closure_scope == {"even": even, "odd": odd}
    assert odd.closure_scope == {"odd": odd}
    # A lambda of another frame is left alone; a tuple target binds nothing.
    reg.ctx.push_scope()
    third = reg.exec_stmt(assign((ref("third"),), make))
    pair = reg.exec_stmt(assign((A, B), op("LIST_LITERAL", make, make)))
    reg.ctx.pop_scope()
    assert "third" not in even.closure_scope and third.closure_scope == {"third": third}
    assert all(lam.closure_scope == {"third": third} for lam in pair)


# ---- try and raise ---------------------------------------------------------------

def try_op(body, *handlers, final=None):
    return op("OP_TRY", body, [(kinds, var, hbody) for kinds, var, hbody in handlers], final)


@pytest.mark.parametrize("exc, kinds, handled", [
    (IndexError("i"), ["LookupError"], True),
    (IndexError("i"), ["Exception"], True),
    (IndexError("i"), ["KeyError"], False),
    (ZeroDivisionError("z"), ["ArithmeticError"], True),
    (brisel.exc.BriselTypeError("t"), ["TypeError"], True),
    (brisel.exc.BriselTypeError("t"), ["BriselTypeError"], False),
    (brisel.exc.BriselRuntimeError("r"), ["RuntimeError"], True),
    (OSError("o"), [], False),
    (ValueError("v"), [5, "ValueError"], True),
    (ValueError("v"), [5], True),
])
def test_handlers_match_by_kind_names(reg, exc, kinds, handled):
    node = try_op(raising(exc), (kinds, None, "handled"))
    if handled:
        assert reg.exec_stmt(node) == "handled"
    else:
        with pytest.raises(type(exc)) as caught:
            reg.exec_stmt(node)
        assert caught.value is exc


def test_the_handler_variable_gets_the_message_and_only_the_first_handler_runs(reg):
    node = try_op(op("OP_RAISE", "boom"), ([], "e", ref("e")), (["Exception"], "f", "second"),
                  final=1)
    assert reg.exec_stmt(node) == "boom"
    assert names_of(reg)["e"] == "boom" and "f" not in names_of(reg)
    assert reg.take_error_byte() == -1


def test_finally_runs_on_every_exit(reg):
    rec = Recorder()
    node = op("OP_WHILE", True, block(try_op(op("OP_BREAK"), ([], None, 1), final=rec.call("finally"))))
    assert reg.exec_stmt(node) is None and rec.seen == ["finally"]
    with pytest.raises(brisel.nodes.ReturnValue) as caught:
        reg.exec_stmt(try_op(raising(KeyError("k")), ([], None, op("OP_RETURN", 3)), final=rec.call("again")))
    assert caught.value.value == 3 and rec.seen == ["finally", "again"]
    with pytest.raises(ValueError, match="from finally"):
        reg.exec_stmt(try_op(raising(KeyError("k")), final=raising(ValueError("from finally"))))
    with pytest.raises(ValueError, match="from finally"):
        reg.exec_stmt(op("OP_WHILE", True, try_op(op("OP_BREAK"), final=raising(ValueError("from finally")))))


def test_bare_raise_re_raises_the_innermost_handled_exception(reg):
    outer_exc, inner_exc = KeyError("outer"), IndexError("inner")
    inner = try_op(raising(inner_exc), ([], None, op("EXC_INFO")))
    node = try_op(raising(outer_exc), ([], None, block(inner, op("OP_RAISE"))))
    with pytest.raises(KeyError) as caught:
        reg.exec_stmt(node)
    assert caught.value is outer_exc
    info = reg.exec_stmt(try_op(raising(inner_exc), ([], None, op("EXC_INFO"))))
    assert info == (IndexError, inner_exc, None)
    with pytest.raises(brisel.exc.BriselRuntimeError, match="^raise: no active exception to re-raise$"):
        reg._block(op("OP_RAISE"))
    # In the finally block of a handled exception there is none either.
    with pytest.raises(brisel.exc.BriselRuntimeError, match="no active exception"):
        reg.exec_stmt(try_op(raising(KeyError("k")), ([], None, 1), final=op("OP_RAISE")))


@pytest.mark.parametrize("value, message", [(42, "42"), ("text", "text"), (None, "None")])
def test_raising_a_plain_value_raises_the_runtime_error(reg, value, message):
    with pytest.raises(brisel.exc.BriselRuntimeError) as caught:
        reg.exec_stmt(op("OP_RAISE", value))
    assert str(caught.value) == message and not hasattr(caught.value, "_struct_mro")
    err = ValueError("same")
    with pytest.raises(ValueError) as caught:
        reg.exec_stmt(op("OP_RAISE", err))
    assert caught.value is err


def test_a_struct_mro_decides_the_match(reg):
    def struct_error():
        e = brisel.exc.BriselRuntimeError("bad")
        e._struct_mro = ["MyError", "ValueError", "Exception"]
        raise e

    for kinds, handled in [(["MyError"], True), (["ValueError"], True), (["Exception"], True),
                           (["RuntimeError"], False)]:
        node = try_op(kiln.Call(struct_error, ()), (kinds, "e", ref("e")))
        if handled:
            assert reg.exec_stmt(node) == "bad"
        else:
            with pytest.raises(brisel.exc.BriselRuntimeError):
                reg.exec_stmt(node)


def test_the_error_byte_after_a_handled_exception(reg):
    body = op("ADD", 1, raising(ValueError("x")), start_byte=40)
    assert reg.exec_stmt(try_op(body, ([], None, 1))) == 1
    assert reg.take_error_byte() == -1
    with pytest.raises(ValueError):
        reg.exec_stmt(try_op(body, final=2))
    assert reg.take_error_byte() == 40


# ---- literals, f-strings and spread helpers --------------------------------------

def test_collection_literals_evaluate_left_to_right(reg):
    rec = Recorder()
    assert reg._list_literal(rec.call(1, "a"), op("ADD", 1, 2)) == ["a", 3]
    assert reg._tuple_literal() == () and reg._set_literal(1, True, 2) == {1, 2}
    d = reg._dict_literal((rec.call("k1", "k"), rec.call("v1", 1)), ("a", "b", "c"), 7,
                          (rec.call("k2", "k"), rec.call("v2", 2)))
    assert d == {"k": 2} and rec.seen == [1, "k1", "v1", "k2", "v2"]
    with pytest.raises(TypeError, match="unhashable"):
        reg._set_literal([1])


@pytest.mark.parametrize("parts, text", [
    (("a", (op("ADD", 2, 3), 2, None), "b"), "a5b"),
    (((3.14159, 0, ".2f"),), "3.14"),
    ((("q", 2, None),), "'q'"),
    ((("é", 3, None), ("x", 1, ">3")), "'\\xe9'  x"),
    ((), ""),
    ((5, "only"), "only"),
])
def test_fstrings(reg, parts, text):
    assert reg._fstring(*parts) == text


@pytest.mark.parametrize("part, error", [(("x", "1", None), TypeError), (("x", 0), IndexError),
                                         (("x", 0, 5), TypeError)])
def test_fstring_part_errors(reg, part, error):
    with pytest.raises(error):
        reg._fstring(part)


def test_spread_helpers_and_context_functions_are_globals():
    ctx = Ctx()
    kiln.Registry(ctx)
    g = ctx.globals
    assert g["__brisel_spread_list"]([(True, [1, 2]), (False, 3)]) == [1, 2, 3]
    assert g["__brisel_spread_tuple"]([(True, [1, 2]), (False, 3)]) == (1, 2, 3)
    assert g["__brisel_spread_set"]([(True, [1, 2]), (False, 2)]) == {1, 2}
    assert g["__brisel_spread_dict"]([(True, {"a": 1}), (False, "b", 2)]) == {"a": 1, "b": 2}
    g["tuple"] = list  # a program's rebinding does not reach the helpers
    assert g["__brisel_spread_tuple"]([(False, 1)]) == (1,)
    globals_fn = g["globals"]
    assert globals_fn()["tuple"] is list and globals_fn() is not g
    assert isinstance(g["locals"](), dict)
    # Both take any arguments and ignore them, and carry no docstring.
    assert globals_fn(1, key=2)["tuple"] is list and isinstance(g["locals"]("x", y=3), dict)
    assert globals_fn.__doc__ is None and g["locals"].__doc__ is None
    del ctx, g
    gc.collect()
    assert globals_fn() == {}


def test_construction_needs_a_globals_dict():
    class Ctx:
        globals = ["not a dict"]

    with pytest.raises(TypeError):
        kiln.Registry(Ctx())
    with pytest.raises(AttributeError):
        kiln.Registry(object())
    with pytest.raises(TypeError, match="weak reference"):
        kiln.Registry(kiln.ContextBase())


# ---- deep and wide inputs -------------------------------------------------------------

def test_deep_nesting_runs_past_the_thread_stack_and_wide_literals_work(reg):
    node = 1
    for _ in range(100_000):
        node = block(node)
    assert reg.exec_stmt(node) == 1
    # On a thread whose own stack holds a few hundred levels at most.
    assert on_small_stack(lambda: kiln.Registry(Ctx()).exec_stmt(node), 256 << 10) == 1
    target = ref("deep")
    for _ in range(100_000):
        target = (target,)
    with pytest.raises(RecursionError):
        reg._set_locals(target, 1)
    big = kiln.Op(O.LIST_LITERAL, tuple(range(1_000_000)), None)
    assert len(reg.exec_stmt(big)) == 1_000_000


# ---- programs through the front end ------------------------------------------------------

def run_program(source):
    """The program's statements as the front end hands them to the
    tree-walking executor, run in order; the last statement's value."""
    from brisel.context import Context
    pipeline = kiln.Pipeline()
    pipeline.prepare(source)
    ctx = Context()
    reg = kiln.Registry(ctx)
    ctx._registry = reg
    value = None
    for node in pipeline.prepared_ir_to_op():
        value = reg.exec_stmt(node)
    return value


@pytest.mark.parametrize("source, expected", [
    ("total = 0\ni = 0\nwhile i < 10 {\n i = i + 1\n if i == 3 { continue }\n if i == 6 { break }\n"
     " total = total + i\n}\ntotal", 12),
    ("out = []\nfor (k, v) in [[1, 2], [3, 4]] { out = out + [k * v] }\nout", [2, 12]),
    ("a, (b, c) = [1, [2, 3]]\n[a, b, c]", [1, 2, 3]),
    ("a, *rest, b = [1, 2, 3, 4]\n[a, rest, b]", [1, [2, 3], 4]),
    ('m = ""\ntry { [1][5] } except { e: KeyError => { m = "key" } e: LookupError => { m = "lookup" } }\nm',
     "lookup"),
    ('m = ""\ntry { raise "boom" } except { e: Exception => { m = e } }\nm', "boom"),
    ('x = 3.14159\nf"{x:.2f}|{[1, 2]}|{x > 3}"', "3.14|[1, 2]|True"),
    # A literal with spreads is a CALL of its helper.
    ("xs = [1, 2]\n[*xs, 3, *xs]", [1, 2, 3, 1, 2]),
    ('d = {"a": 1}\n{**d, "b": 2}', {"a": 1, "b": 2}),
])
def test_programs_run_through_the_registry(source, expected):
    assert run_program(source) == expected
