"""BriselRuntime: pragma properties read from the native PragmaContext,
modules, extensions and the setters."""

import pytest

from brisel._kiln import BriselRuntime, ContextBase, Pragma, PragmaContext, PragmaType


def props(rt):
    return rt.jit, rt.tco, rt.cache, rt.debug, rt.optimize


def test_defaults_without_and_with_a_pragma_context():
    rt = BriselRuntime()
    assert props(rt) == (True, True, True, False, 3)
    assert (rt.version, rt.modules, rt.extensions, repr(rt)) == ("0.1.2", [], [], "<BriselRuntime>")
    assert props(BriselRuntime(None)) == props(rt)
    assert props(BriselRuntime(pragma_context=PragmaContext())) == (False, True, True, False, 0)
    with pytest.raises(TypeError):
        BriselRuntime(1)


def test_reads_follow_the_pragma_context():
    pc = PragmaContext()
    rt = BriselRuntime()
    rt._set_pragma_context(pc)
    pc.optimize_level = 2
    pc.add(Pragma(PragmaType.Jit, "jit", True, {}))
    assert rt.optimize == 2 and rt.jit is True
    with pytest.raises(TypeError):
        rt._set_pragma_context(None)
    assert rt.optimize == 2 and repr(rt) == "<BriselRuntime>"


def test_modules_registered_once_in_order():
    rt = BriselRuntime()
    for name in ("m", "m", "n"):
        rt._add_module(name)
    got = rt.modules
    got.append("x")
    assert rt.modules == ["m", "n"]
    with pytest.raises(TypeError):
        rt._add_module(1)
    with pytest.raises(AttributeError):
        rt.version = "1"


def test_extensions_come_from_the_context():
    class Ext:
        def __init__(self, n):
            self.n = n

        def to_dict(self):
            return {"n": self.n}

    ctx = ContextBase()
    ctx._extensions = {"a": Ext(1), "b": Ext(2)}
    rt = BriselRuntime()
    rt._set_context(ctx)
    assert rt.extensions == [{"n": 1}, {"n": 2}]
    rt._set_context(None)
    with pytest.raises(AttributeError):
        rt.extensions


def test_a_setter_called_back_from_extensions_is_refused():
    rt = BriselRuntime()

    class Ext:
        def to_dict(self):
            rt._add_module("late")

    class Ctx:
        _extensions = {"e": Ext()}

    rt._set_context(Ctx())
    with pytest.raises(RuntimeError, match="Already borrowed"):
        rt.extensions
    assert rt.modules == []
