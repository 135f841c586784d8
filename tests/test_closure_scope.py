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


def test_a_self_bound_closure_shows_its_captures_without_its_own_name():
    # The name a recursive closure binds to itself is the scope's own
    # writing, not a capture: Python sees the captures alone, before and
    # after a round trip, and the copy binds itself again.
    fact = kiln.Pipeline().execute("""
make = (k) => {
  fact = (n) => { if n < 2 { k } else { n * fact(n - 1) } }
  fact
}
make(3)
""")
    copy = pickle.loads(pickle.dumps(fact))
    assert [repr(fact.closure_scope), repr(copy.closure_scope)] == ['<ClosureScope captured=["k"]>'] * 2
    assert [fact(5), copy(5)] == [360, 360]
