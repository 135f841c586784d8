"""freeze and thaw: Python values to frozen-value bytes and back, from Python
and from programs."""

import math
from collections import OrderedDict
from enum import IntEnum

import pytest

import brisel._kiln as kiln
from brisel._kiln import freeze, thaw


class Color(IntEnum):
    RED = 7


class Text(str):
    def __str__(self):
        return "shown"


class Unprintable(str):
    def __str__(self):
        raise ValueError("no")


@pytest.mark.parametrize("value, data", [
    (True, b"\x03\x01"),
    (1, b"\x00\x02"),
    (2**63 - 1, b"\x00\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
    (Color.RED, b"\x00\x0e"),            # an int subclass is a plain Int
    ("\ud800", b"\x02\x09" + "\ufffd".encode() * 3),
    (Text("x"), b"\x02\x05shown"),
    ({"b": None, "a": 1.0}, b"\x07\x02\x02\x01b\x04\x02\x01a\x01\x00\x00\x00\x00\x00\x00\xf0\x3f"),
    (OrderedDict(a=b"\x00"), b"\x07\x01\x02\x01a\x09\x01\x00"),
    (frozenset({1}), b"\x08\x01\x00\x02"),
])
def test_freeze_gives_the_frozen_bytes(value, data):
    assert freeze(value) == data


@pytest.mark.parametrize("value", [
    None, -5, 0.5, "héllo", b"\x00\xff", [1, [2, (3,)]], (1, [2]), {"b": 1, "a": [2]}, {1, "x"},
])
def test_thaw_gives_back_what_was_frozen(value):
    back = thaw(freeze(value))
    assert back == value and type(back) is type(value)
    if isinstance(value, dict):
        assert list(back) == list(value)


def test_thaw_kinds_and_bits():
    assert thaw(freeze(True)) is True
    assert type(thaw(freeze(frozenset({1})))) is set
    assert math.isnan(thaw(freeze(float("nan"))))
    assert math.copysign(1.0, thaw(freeze(-0.0))) == -1.0
    # A repeated key keeps its first position and its last value.
    assert list(thaw(b"\x07\x03\x02\x01a\x00\x02\x02\x01b\x00\x04\x02\x01a\x00\x06").items()) == [("a", 3), ("b", 2)]
    assert thaw(b"\x04\xff\xff") is None


def test_unprintable_str_subclass_is_reported_and_stands_in(monkeypatch):
    import sys
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(type(u.exc_value)))
    assert thaw(freeze(Unprintable("x"))) == "<unprintable Unprintable object>"
    assert seen == [ValueError]


@pytest.mark.parametrize("value, error, message", [
    (2**63, OverflowError, "integer too large to freeze (max i64)"),
    (-2**63 - 1, OverflowError, "integer too large to freeze (max i64)"),
    (object(), TypeError, "cannot freeze type 'object'"),
    ([1, object()], TypeError, "cannot freeze type 'object'"),
    ({1: 1j}, TypeError, "cannot freeze type 'complex'"),
    (kiln.Pipeline().execute("struct P { x }\nP(1)"), TypeError, "cannot freeze type 'BriselStruct'"),
])
def test_freeze_refuses(value, error, message):
    with pytest.raises(error) as e:
        freeze(value)
    assert str(e.value) == message


def test_a_value_that_contains_itself_raises():
    a = [1]
    a.append(a)
    d = {}
    d["d"] = d
    for v in (a, d):
        with pytest.raises(RecursionError, match="maximum nesting depth exceeded while freezing"):
            freeze(v)
    deep = None
    for _ in range(1000):
        deep = [deep]
    assert thaw(freeze(deep)) == deep
    with pytest.raises(RecursionError):
        freeze([deep])


def test_a_dict_resized_while_frozen_panics():
    class Grow(str):
        def __str__(self):
            d["new"] = 1
            return "g"

    d = {"a": Grow("x")}
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$") as e:
        freeze(d)
    assert not isinstance(e.value, Exception)  # the binding layer's panic


@pytest.mark.parametrize("data, message", [
    (b"", "Hit the end of buffer, expected more data"),
    (b"\x03\x02", "Found a bool that wasn't 0 or 1"),
    (b"\x05\x01" * 1001 + b"\x04", "Nesting deeper than 1000 levels"),
])
def test_thaw_of_bad_bytes(data, message):
    with pytest.raises(RuntimeError) as e:
        thaw(data)
    assert str(e.value) == "serialization error: " + message


@pytest.mark.parametrize("data, error, match", [
    ("\x04", TypeError, "PyBytes"),
    (bytearray(b"\x04"), TypeError, "PyBytes"),
    (b"\x05\x01\x0a\x01P\x00", TypeError, "^cannot thaw struct 'P' without a struct registry$"),
    (b"\x07\x01\x05\x00\x04", TypeError, "unhashable type: 'list'"),
])
def test_thaw_refuses(data, error, match):
    with pytest.raises(error, match=match):
        thaw(data)


def test_thaw_of_a_str_names_its_argument():
    with pytest.raises(TypeError, match="^'str' object is not an instance of 'PyBytes'") as e:
        thaw("abc")
    assert e.value.__notes__ == ["while processing 'data'"]


def test_signatures_and_keywords():
    assert freeze.__text_signature__ == "(obj)" and thaw.__text_signature__ == "(data)"
    assert thaw(data=freeze(obj=[1])) == [1]


def test_programs_call_freeze_and_thaw():
    p = kiln.Pipeline()
    assert p.execute('b = freeze([1, "a", {"k": [2, 3.5]}])\n[isinstance(b, bytes), thaw(b)]') == \
        [True, [1, "a", {"k": [2, 3.5]}]]
    assert p.execute("freeze") is freeze and p.execute("thaw") is thaw
    with pytest.raises(RuntimeError, match="cannot freeze type 'BriselStruct'"):
        p.execute("struct Q { x }\nfreeze(Q(1))")
