"""ContextBase: its fields and their checks, the scope methods of the
closure protocol, mark_pure and cycle collection; the package's Context."""

import gc
import weakref

import pytest

from brisel._kiln import ContextBase, Scope
from brisel.exc import BriselWeirdError


def test_defaults_and_ignored_arguments():
    ctx = ContextBase(1, 2, x=3)
    assert (ctx.tco_enabled, ctx.jit_enabled, ctx.jit_all) == (True, False, False)
    assert (ctx.nd_workers, ctx.nd_mode) == (0, "sequential")
    assert ctx.result is None and ctx.logger is None and ctx.memoization is None and ctx._registry is None
    assert ctx.globals == {} and ctx._extensions == {} and ctx.pure_functions == set() and ctx.call_stack == []
    assert type(ctx.locals) is Scope and ctx.locals is ctx.locals and ctx.locals.depth() == 1
    assert ctx.globals is ctx.globals


def test_subclass_with_its_own_init_and_instance_dict():
    class Ctx(ContextBase):
        def __init__(self, name, *, flag=False):
            super().__init__()
            self.name = name

    ctx = Ctx("main", flag=True)
    ctx.anything_else = 1
    assert ctx.name == "main" and ctx.anything_else == 1 and ctx.tco_enabled


@pytest.mark.parametrize("name, bad, error", [
    ("tco_enabled", 1, TypeError),
    ("jit_all", None, TypeError),
    ("nd_workers", 2**31, OverflowError),
    ("nd_workers", "2", TypeError),
    ("pure_functions", frozenset(), TypeError),
    ("globals", [], TypeError),
    ("_extensions", None, TypeError),
    ("call_stack", (), TypeError),
    ("nd_mode", 3, TypeError),
])
def test_property_checks(name, bad, error):
    ctx = ContextBase()
    before = getattr(ctx, name)
    with pytest.raises(error) as info:
        setattr(ctx, name, bad)
    if error is TypeError:
        assert any(name in note for note in getattr(info.value, "__notes__", []))
    assert getattr(ctx, name) == before


def test_property_stores_and_deletes():
    ctx = ContextBase()

    class MySet(set):
        pass

    ctx.pure_functions = MySet({"f"})
    ctx.nd_workers = -1
    ctx.tco_enabled = False
    ctx.result = None
    ctx.logger = None
    marker = object()
    ctx.sourcemap = marker
    assert type(ctx.pure_functions) is MySet and ctx.nd_workers == -1 and ctx.tco_enabled is False
    assert ctx.result is None and ctx.logger is None and ctx.sourcemap is marker
    with pytest.raises(AttributeError, match="property has no deleter"):
        del ctx.logger
    with pytest.raises(AttributeError):
        ctx.locals = Scope()
    with pytest.raises(AttributeError):
        del ctx.locals


def test_pop_at_the_module_frame_raises_weird_error():
    ctx = ContextBase()
    with pytest.raises(BriselWeirdError, match=r"^Cannot pop the global scope\.$"):
        ctx.pop_scope()
    assert ctx.locals.depth() == 1


def test_push_scope_sources():
    ctx = ContextBase()
    ctx.locals.set("x", 1)
    ctx.push_scope({"x": 2})
    assert ctx.locals["x"] == 2
    ctx.pop_scope()
    assert ctx.locals["x"] == 1

    ctx.push_scope(Scope({"s": 5}))          # a Scope's visible bindings
    assert ctx.locals["s"] == 5
    ctx.pop_scope()
    ctx.push_scope(object())                 # no _symbols: an empty frame
    assert ctx.locals.depth() == 2
    ctx.pop_scope()
    with pytest.raises(TypeError):
        ctx.push_scope({1: "bad"})
    assert ctx.locals.depth() == 2           # the frame stays pushed


def test_capture_scope_leaves_out_the_module_frame():
    ctx = ContextBase()
    ctx.locals.set("g", 1)
    assert ctx.capture_scope() == {}
    ctx.push_scope({"a": 1})
    assert ctx.capture_scope() == {"a": 1}


def test_closure_protocol_writes_a_captured_name_back():
    ctx = ContextBase()
    closure = {"n": 1}
    ctx.push_scope_with_capture(closure)
    ctx.locals._set("n", ctx.locals["n"] + 1)
    ctx.pop_scope_with_sync(closure)
    assert closure == {"n": 2} and ctx.locals.depth() == 1

    with pytest.raises(TypeError):
        ctx.pop_scope_with_sync({"n": 0, 1: 2})
    with pytest.raises(TypeError):
        ctx.push_scope_with_capture([])


def test_pop_with_sync_at_the_module_frame_writes_back_first():
    ctx = ContextBase()
    ctx.locals.set("n", 9)
    captured = {"n": 0}
    with pytest.raises(BriselWeirdError):
        ctx.pop_scope_with_sync(captured)
    assert captured == {"n": 9}


def test_scope_in_use_is_a_panic():
    ctx = ContextBase()

    class Key(str):
        def __hash__(self):
            ctx.push_scope()
            return str.__hash__(self)

    ctx.locals.set("k", 1)
    captured = {Key("k"): 0}
    with pytest.raises(BaseException, match="Already borrowed") as info:
        ctx.sync_captures(captured)
    assert type(info.value).__name__ == "PanicException"


def test_mark_pure():
    ctx = ContextBase()

    class Code:
        pass

    def f():
        pass

    f.code = Code()
    assert ctx.mark_pure(f) is f
    assert ctx.pure_functions == {"f"} and f.code.is_pure is True

    def g():
        pass

    g.vm_code, g.code = Code(), Code()
    ctx.mark_pure(g)
    assert g.vm_code.is_pure and not hasattr(g.code, "is_pure")
    assert ctx.mark_pure(42) == 42 and ctx.pure_functions == {"f", "g"}

    class Named:
        __name__ = 7

    with pytest.raises(TypeError):
        ctx.mark_pure(Named())


def test_a_cycle_through_registry_is_collected():
    class Registry:
        def __init__(self, ctx):
            self.ctx = ctx

    ctx = ContextBase()
    ctx._registry = Registry(ctx)
    ctx.globals["self"] = ctx
    ref = weakref.ref(ctx._registry)
    del ctx
    gc.collect()
    assert ref() is None


def test_package_context():
    from brisel.context import Context
    from brisel.semantic.opcode import OpCode

    ctx = Context()
    assert isinstance(ctx, ContextBase) and ctx.globals["brisel"].version == "0.1.2"

    class Registry:
        def __init__(self):
            self.internals = {int(OpCode.OP_LAMBDA): True}

        def _lambda(self, *args):
            return args

    reg = Registry()
    ctx._registry = reg
    assert ctx._registry is reg and reg.internals[int(OpCode.OP_LAMBDA)] == reg._lambda
