"""`sorted` with a key function over plain items computes its keys inside the
running program; a failure there reports what the call through Python
reports (a Python function calling sorted with the same key)."""

import pytest

import brisel._kiln as kiln


def outcome(source):
    p = kiln.Pipeline()
    p.set_global("py_sorted", lambda xs, key, reverse=False: sorted(xs, key=key, reverse=reverse))
    try:
        return p.execute(source)
    except Exception as e:  # noqa: BLE001 - the kind and first line are the outcome
        return type(e).__name__, str(e).splitlines()[0]


@pytest.mark.parametrize("call", [
    "sorted([1, 0, 2], key=(v) => { 10 // v })",
    "sorted([1, 'a'], key=(v) => { v })",
    "sorted([1, 2], key=(v) => { v + 'x' })",
    "sorted([3, 1, 2], key=(v) => { -v }, reverse=True)",
    "sorted([3, 1, 2], key=(v) => { v % 2 }, reverse=2)",
])
def test_the_call_ends_as_the_call_through_python(call):
    assert outcome(call) == outcome("py_" + call)
