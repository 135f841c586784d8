"""ClosureScope name lookups that the captured dict and the parent chain
cannot answer end in the package's BriselNameError."""

import pickle

import pytest

import brisel._kiln as kiln
from brisel.exc import BriselNameError


class Plain:
    """A parent without `_resolve`."""


@pytest.mark.parametrize("scope", [
    kiln.ClosureScope({}),
    kiln.ClosureScope({"x": None}),
    kiln.ClosureScope({}, Plain()),
    kiln.ClosureScope({}, kiln.ClosureScope({"y": 1})),
    pickle.loads(pickle.dumps(kiln.ClosureScope({"y": 1}, kiln.ClosureScope({"x": 5})))),
], ids=["empty", "captured-none", "parent-without-resolve", "parent-chain", "unpickled"])
def test_unbound_name_raises_the_package_error(scope):
    with pytest.raises(BriselNameError, match=r"^name 'x' is not defined$"):
        scope._resolve("x")


def test_the_chain_answers_before_the_error():
    outer = kiln.ClosureScope({"x": 5})
    assert kiln.ClosureScope({"x": None}, outer)._resolve("x") == 5
