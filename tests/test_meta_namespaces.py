"""BriselMeta (the module namespace META) and FrozenNamespace (RUNTIME)."""

import pytest

import brisel._kiln as kiln


def test_meta_attributes_listing_and_repr():
    m = kiln.BriselMeta()
    assert bool(m) and dir(m) == [] and repr(m) == "BriselMeta()"
    m.b = 1
    m.a = 2
    assert dir(m) == ["a", "b"] and repr(m) == "BriselMeta(a=2, b=1)"
    m.resolve_exports = 1  # stored, but the method still wins on reads
    assert callable(m.resolve_exports)
    del m.b
    for action in (lambda: m.missing, lambda: delattr(m, "missing")):
        with pytest.raises(AttributeError, match="^'BriselMeta' object has no attribute 'missing'$"):
            action()

    class Loud:
        def __repr__(self):
            raise ValueError("no")

    m.z = Loud()
    assert repr(m) == "BriselMeta(a=2, resolve_exports=1, z=...)"
    with pytest.raises(TypeError):
        hash(m)


def test_meta_equality():
    a, b = kiln.BriselMeta(), kiln.BriselMeta()
    a.x = b.x = [1]
    assert a == b and not (a != b)
    assert (a == {"x": [1]}) is False and a != {"x": [1]}
    with pytest.raises(TypeError):
        a < a
    a.n = b.n = float("nan")
    assert a != b and not (a == a)

    class Rebind:
        def __eq__(self, other):
            a.y = 1
            return True

    a.n = b.n = Rebind()
    with pytest.raises(RuntimeError, match="Already borrowed"):
        a == b


def test_resolve_exports():
    m = kiln.BriselMeta()
    assert m.resolve_exports({}) is None
    m.exports = ["a", "b"]
    assert list(m.resolve_exports({"b": 2, "a": 1}).items()) == [("a", 1), ("b", 2)]
    for ok in (("a",), {"a"}):
        m.exports = ok
        assert m.resolve_exports({"a": 1}) == {"a": 1}
    for bad in ("a", {"a": 1}, frozenset("a")):
        m.exports = bad
        with pytest.raises(TypeError, match="^META.exports must be a list, tuple, or set of symbol names$"):
            m.resolve_exports({"a": 1})
    m.exports = ["a", 3]
    with pytest.raises(TypeError, match="^META.exports entries must be strings$"):
        m.resolve_exports({"a": 1})
    m.exports = ["zz"]
    with pytest.raises(AttributeError, match=r"^META.exports references unknown symbol: 'zz'$"):
        m.resolve_exports({"a": 1})


def test_runtime_namespace():
    r = kiln.build_runtime()
    assert type(r) is kiln.FrozenNamespace
    assert r.smallint_max == 70368744177663 and r.smallint_min == -70368744177664
    assert r.smallint_max + r.smallint_min == -1
    assert repr(r) == "RUNTIME(RUNTIME.smallint_max, RUNTIME.smallint_min)"
    assert dir(r) == ["smallint_max", "smallint_min"]
    with pytest.raises(AttributeError, match="^'RUNTIME' has no attribute 'version'$"):
        r.version
    with pytest.raises(AttributeError):
        r.smallint_max = 1
    assert r.smallint_max == 70368744177663
    other = kiln.build_runtime()
    assert other is not r and other != r
    with pytest.raises(TypeError):
        kiln.FrozenNamespace()
