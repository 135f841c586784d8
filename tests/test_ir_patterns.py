"""The pattern classes of brisel._kiln: fields, tags, equality, hashing,
text forms, state and pickling, and their road from the parser."""

import copy
import math
import pickle

import pytest

import brisel._kiln as k

W, L, V, O, T, S, E = (k.PatternWildcard, k.PatternLiteral, k.PatternVar, k.PatternOr,
                       k.PatternTuple, k.PatternStruct, k.PatternEnum)


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


class Boom:
    def __eq__(self, other):
        raise ZeroDivisionError("boom")

    __hash__ = object.__hash__


def test_tags_defaults_and_reprs():
    cases = [
        (W(), 0, "<PatternWildcard>"),
        (L(), 1, "<PatternLiteral None>"),
        (L("a"), 1, "<PatternLiteral 'a'>"),
        (V(), 2, "<PatternVar >"),
        (V("x"), 2, "<PatternVar x>"),
        (O([V("a")]), 3, "<PatternOr [<PatternVar a>]>"),
        (T(), 4, "<PatternTuple None>"),
        (S("P", [V("x")]), 5, "<PatternStruct P>"),
        (S("Option", None, "Some"), 5, "<PatternStruct Option.Some>"),
        (E(), 6, "<PatternEnum .>"),
        (E("Color", "Red"), 6, "<PatternEnum Color.Red>"),
    ]
    for pattern, tag, text in cases:
        assert pattern.pattern_tag() == tag and repr(pattern) == text
    s = S(variant=None)
    assert (s.name, s.fields, s.variant) == ("", None, None)
    assert (E().enum_name, E().variant_name) == ("", "")


def test_constructor_arguments():
    items = [V("a")]
    assert O(items).patterns is items and T(patterns=items).patterns is items
    assert S("P", items, "V").fields is items
    for make, param in [(lambda: V(None), "name"), (lambda: E(variant_name=None), "variant_name"),
                        (lambda: S(variant=5), "variant"), (lambda: S(b"P"), "name")]:
        with pytest.raises(TypeError) as e:
            make()
        assert f"while processing '{param}'" in notes(e)
    with pytest.raises(TypeError):
        L(1, 2)
    with pytest.raises(TypeError):
        W(1)
    with pytest.raises(TypeError):
        V(nam="x")
    class Name(str):
        pass
    assert type(V(Name("n")).name) is str


def test_fields_are_read_only_and_classes_final():
    for pattern, attr in [(V("x"), "name"), (L(1), "value"), (S("P"), "variant"), (E("A", "B"), "enum_name")]:
        with pytest.raises(AttributeError):
            setattr(pattern, attr, "y")
    for cls in (W, L, V, O, T, S, E):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__module__ == "brisel._kiln"
    with pytest.raises(AttributeError):
        V("x").other = 1
    assert V.__doc__ == "Pattern that captures the matched value into a variable."
    assert "Point{x, y}" in S.__doc__ and S.__text_signature__ == "(name=..., fields=None, variant=None)"


def test_equality():
    nan = math.nan
    assert W() == W() and L(1) == L(1) and V("a") == V("a") and E("A", "B") == E("A", "B")
    assert O([V("a")]) == O([V("a")]) and T((1,)) != T((2,))
    assert (L(nan) == L(nan)) is False
    assert (L(1) == V("x")) is False and (W() == 0) is False and (W() == None) is False  # noqa: E711
    assert (V("x") == "x") is False and (L(1) != 1) is True
    assert S("Option", None, "Some") != S("Option") and S("P", [1]) != S("P", [2])
    assert E("A", "B") != E("A", "C") and E("A", "B") != E("X", "B")
    # fields are compared last, only when names and variants agree
    assert S("P", Boom(), "V") != S("Q", Boom(), "V") and S("P", Boom()) != S("P", Boom(), "V")
    with pytest.raises(ZeroDivisionError):
        S("P", Boom()) == S("P", Boom())
    with pytest.raises(ZeroDivisionError):
        L(Boom()) != L(Boom())
    with pytest.raises(TypeError):
        V("a") < V("b")


def test_hashing():
    assert hash(W()) == hash(W()) == 305419896
    assert hash(L(1)) == hash(1) and hash(O()) == hash(None) == hash(T())
    assert hash(V("x")) == hash(k.Identifier("x"))  # the same text hash
    assert hash(S("P", [V("a")])) == hash(S("P", [V("b")]))
    assert hash(S("P")) != hash(S("P", None, "V"))
    assert hash(E("A", "B")) == hash(E("A", "B")) != hash(E("B", "A"))
    for unhashable in (O([V("a")]), L([1]), T([1])):
        with pytest.raises(TypeError):
            hash(unhashable)


def test_state_and_pickling():
    items = [V("a")]
    assert O(items).__getstate__()["patterns"] is items
    assert list(S("P", items, "V").__getstate__().items()) == [("name", "P"), ("fields", items),
                                                              ("variant", "V")]
    assert S("P").__getstate__()["variant"] is None and W().__getstate__() is None
    patterns = [W(), L(2.5), V("x"), O([V("a"), W()]), T((V("h"), V("t"))), S("P", ["x"]),
                S("Opt", ["v"], "Some"), E("Color", "Red")]
    for p in patterns:
        for proto in (2, pickle.HIGHEST_PROTOCOL):
            back = pickle.loads(pickle.dumps(p, proto))
            assert type(back) is type(p) and back == p and repr(back) == repr(p)
        assert copy.deepcopy(p) == p
    assert pickle.loads(pickle.dumps(S("P"))).variant is None


def test_setstate():
    s = S("P", [1], "V")
    assert s.__setstate__({"name": "Q", "fields": None}) is None
    assert (s.name, s.fields, s.variant) == ("Q", None, None)
    e = E("A", "B")
    with pytest.raises(TypeError):
        e.__setstate__({"enum_name": "X", "variant_name": 5})
    assert (e.enum_name, e.variant_name) == ("X", "B")
    with pytest.raises(KeyError):
        s.__setstate__({"name": "R"})
    assert s.name == "R" and s.__getstate__()["fields"] is None
    assert W().__setstate__(42) is None and W().__setstate__(_state=1) is None
    with pytest.raises(TypeError) as exc:
        V().__setstate__([("name", "x")])
    assert "while processing 'state'" in notes(exc)

    class Odd(dict):
        def __getitem__(self, key):
            raise AssertionError("the dict's own lookup is used")

    v = V()
    v.__setstate__(Odd(name="y", other=1))
    assert v.name == "y"


def test_match_programs_reach_python_objects():
    source = ('match v { Color.Red => { 1 }\n P { x, y, } => { 2 }\n Opt.Some { v } => { 3 }\n'
              ' (a, *rest) | (1, "s") => { 4 }\n _ => { 5 } }')
    parser = k.TreeSitterParser()
    found = {}

    def walk(obj):
        if isinstance(obj, (list, tuple)):
            for item in obj:
                walk(item)
        elif isinstance(obj, dict):
            for item in obj.values():
                walk(item)
        elif isinstance(obj, k.Op):
            walk(obj.args)
            walk(obj.kwargs)
        elif type(obj).__name__.startswith("Pattern"):
            found.setdefault(type(obj).__name__, []).append(obj)
            for attr in ("value", "patterns"):
                walk(getattr(obj, attr, None))

    for level in (1, 2, 3):
        found.clear()
        tree = parser.parse(source, level)
        walk(tree)
        assert {"PatternEnum", "PatternStruct", "PatternOr", "PatternTuple", "PatternVar",
                "PatternLiteral", "PatternWildcard"} <= set(found), (level, found)
        assert E("Color", "Red") in found["PatternEnum"]
        assert S("Opt", ["v"], "Some") in found["PatternStruct"]
        assert pickle.loads(pickle.dumps(tree)) == tree


def test_ir_from_json_builds_the_native_classes():
    doc = ('{"PatternOr": [{"PatternLiteral": {"Int": 1}}, {"PatternVar": "v"}, "PatternWildcard",'
           ' {"PatternTuple": [{"PatternEnum": {"enum_name": "E", "variant_name": "A"}}]},'
           ' {"PatternStruct": {"name": "S", "variant": "V", "fields": ["a"]}}]}')
    assert k.ir_from_json(doc) == O((L(1), V("v"), W(), T((E("E", "A"),)), S("S", ["a"], "V")))
