"""Dicts that Python made and reads back, used with str keys from a
function's slots: counter updates (`d[k] = d.get(k, 0) + n`, `d[k] = d[k] -
n`), item reads, `get` and item stores find a str key's entry in the dict's
own table and read or write the value there, so the dict and the answers
must be what Python's own operations give, whatever the dict's size, its
deleted entries, its keys' types and who else holds its values."""

import gc
import operator
import types

import pytest

import brisel._kiln as kiln

PARSER = kiln.TreeSitterParser()

BUMP = """
bump = (d, words, rounds) => {
  for _ in range(rounds) {
    for w in words {
      d[w] = d.get(w, 0) + 1
    }
    for w in words {
      d[w] = d[w] - 3
      d[w] = d[w] + 3
    }
  }
  0
}
bump(counts, words, rounds)
"""


def run(source, **names):
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals=dict(names)))
    return vm.execute(kiln.Compiler().compile(PARSER.parse(source, 3)))


def python_bump(d, words, rounds):
    for _ in range(rounds):
        for w in words:
            d[w] = d.get(w, 0) + 1


@pytest.mark.parametrize("size", [5, 3000, 50000])
def test_every_key_of_a_table_is_found_among_deleted_entries(size):
    # Sizes with indices of one, two and four bytes; the deleted keys leave
    # their marks on the probe paths of the others, and every third word is
    # new to the dict (an equal str made apart from the key the dict holds).
    d = {f"k{i}": 250 + i % 7 for i in range(size)}
    for i in range(0, size, 5):
        del d[f"k{i}"]
    words = [f"k{i}" for i in range(0, size + size // 3, 2)]
    expected = dict(d)
    python_bump(expected, words, 9)
    assert run(BUMP, counts=d, words=words, rounds=9) == 0
    assert d == expected and list(d) == list(expected)
    # A count that passed back below 257 is the interpreter's shared int.
    small = [v for v in d.values() if v <= 256]
    assert all(operator.is_(v, int(str(v))) for v in small)


def test_an_int_held_elsewhere_keeps_its_value():
    share = int("1000")
    big = 2**40
    d = {"a": share, "b": big, "c": -(2**30) + 1}
    keep = [share, big]
    assert run(BUMP, counts=d, words=["a", "b", "c", "c"], rounds=2) == 0
    assert keep == [1000, 2**40] and d == {"a": 1002, "b": 2**40 + 2, "c": -(2**30) + 5}


FLOAT_DEFAULT = """
bump = (d, words) => {
  for w in words {
    d[w] = d.get(w, 0.5) + 1
  }
  0
}
bump(d, words)
"""


def test_a_default_that_is_no_int_counts_only_for_an_absent_key():
    d = {"a": 3}
    assert run(FLOAT_DEFAULT, d=d, words=["a", "b", "a", "b"]) == 0
    assert d == {"a": 5, "b": 2.5} and list(d) == ["a", "b"]


HOLD = """
hold = (d, up, down, rounds) => {
  for _ in range(rounds) {
    d[up] = d.get(up, 0) + 1
    d[down] = d[down] - 1
    grab(d)
  }
  0
}
hold(d, "a", "b", rounds)
"""


def test_counts_past_the_shared_ints_leave_the_ints_python_holds_as_they_were():
    # Python keeps the dict's own int objects between the updates: the next
    # update must not write its count into them. "a" goes up through 256,
    # "b" down.
    held = []

    def grab(d):
        held.append((d["a"], d["b"]))

    d = {"a": 250, "b": 262}
    assert run(HOLD, d=d, rounds=12, grab=grab) == 0
    assert held == [(251 + i, 261 - i) for i in range(12)]
    assert d == {"a": 262, "b": 250}


class EqualHash:
    """A key with the hash of "w" whose comparison counts and raises."""

    def __init__(self):
        self.asked = 0

    def __hash__(self):
        return hash("w")

    def __eq__(self, other):
        self.asked += 1
        raise ValueError("no comparison")


def test_a_keys_failing_eq_runs_once_and_its_error_is_the_updates():
    key = EqualHash()
    d = {key: 1}
    with pytest.raises(ValueError, match="no comparison"):
        run(BUMP, counts=d, words=["w"], rounds=1)
    assert key.asked == 1 and d == {key: 1}


def test_a_dict_subclass_takes_its_own_methods():
    calls = []

    class Logged(dict):
        def get(self, k, default=None):
            calls.append(("get", k))
            return super().get(k, default)

        def __getitem__(self, k):
            calls.append(("item", k))
            return super().__getitem__(k)

        def __setitem__(self, k, v):
            calls.append(("set", k, v))
            super().__setitem__(k, v)

    d = Logged(w=300)
    assert run(BUMP, counts=d, words=["w"], rounds=1) == 0
    assert d == {"w": 301}
    assert calls == [("get", "w"), ("set", "w", 301), ("item", "w"), ("set", "w", 298),
                     ("item", "w"), ("set", "w", 301)]
    calls.clear()
    assert run(STORE, d=d, w="w", v=7) == 0
    assert calls == [("set", "w", 7)] and d == {"w": 7}



READS = """
reads = (d, words) => {
  out = []
  for w in words {
    out.append(d[w])
    out.append(d.get(w, -1))
  }
  out
}
reads(d, words)
"""


def test_item_reads_and_get_answer_what_python_answers():
    # Found values of each kind, a key equal to a stored one but another
    # object, an absent key for get, and a table that holds another type.
    stored = "k" + str(1)
    d = {"a": 7, "b": 2.5, "c": "text", "d": [1], stored: None, "t": True}
    words = ["a", "b", "c", "d", "k1", "t"]
    expected = [v for w in words for v in (d[w], d.get(w, -1))]
    assert run(READS, d=d, words=words) == expected
    mixed = dict(d, **{"x": 1})
    mixed[3] = "int key"
    assert run(READS, d=mixed, words=words) == expected
    source = "g = (d, w) => { d.get(w, -1) }\ng(d, \"zz\")"
    assert run(source, d=d) == -1
    # A missing key's read fails as the subscript's host operation does.
    with pytest.raises(RuntimeError, match="^KeyError: 'zz'$"):
        run("f = (d, w) => { d[w] }\nf(d, \"zz\")", d=d)


def test_a_get_beside_a_failing_eq_runs_it_once():
    key = EqualHash()
    with pytest.raises(ValueError, match="no comparison"):
        run("g = (d, w) => { d.get(w, 0) }\ng(d, \"w\")", d={key: 1})
    assert key.asked == 1


STORE = "s = (d, w, v) => {\n  d[w] = v\n  0\n}\ns(d, w, v)"


def test_a_store_over_a_value_drops_it_after_the_store():
    seen = []

    class Watch:
        def __del__(self):
            seen.append(d["a"])

    d = {"a": Watch()}
    assert run(STORE, d=d, w="a", v=5) == 0
    assert d == {"a": 5} and seen == [5]


def test_a_store_of_a_collected_object_tracks_an_untracked_dict():
    d = {"a": 1}
    assert not gc.is_tracked(d)
    assert run(STORE, d=d, w="a", v=[1, 2]) == 0
    assert d == {"a": [1, 2]} and gc.is_tracked(d)


# Every form of the counter update (the read a get or an item, the step a
# constant or a slot, added or subtracted), beside the same statement in
# Python; the list of small ints takes the item form's list path.
UPDATE_FORMS = [
    ("d[w] = d.get(w, 0) + 2", lambda d, w, n: d.__setitem__(w, d.get(w, 0) + 2)),
    ("d[w] = d.get(w, 7) - n", lambda d, w, n: d.__setitem__(w, d.get(w, 7) - n)),
    ("d[w] = d.get(w, 0) + n", lambda d, w, n: d.__setitem__(w, d.get(w, 0) + n)),
    ("d[w] = d[w] - 2", lambda d, w, n: d.__setitem__(w, d[w] - 2)),
    ("d[w] = d[w] + n", lambda d, w, n: d.__setitem__(w, d[w] + n)),
    ("d[w] = d[w] - n", lambda d, w, n: d.__setitem__(w, d[w] - n)),
]


@pytest.mark.parametrize("statement, python", UPDATE_FORMS, ids=[s for s, _ in UPDATE_FORMS])
def test_each_form_of_the_update_counts_as_python_does(statement, python):
    source = f"u = (d, words, n) => {{\n  for w in words {{\n    {statement}\n  }}\n  0\n}}\nu(d, words, n)"
    words = ["a", "b", "a", "c", "b", "a"] * 50
    for n in (3, -(2**40)):
        d, expected = {"a": 1, "b": 255, "c": 2**29}, {"a": 1, "b": 255, "c": 2**29}
        assert run(source, d=d, words=words, n=n) == 0
        for w in words:
            python(expected, w, n)
        assert d == expected and list(d) == list(expected)
    # Keys that are no strs (the loop's items tuples) take the one-by-one path.
    d, expected = {(1,): 1, (2,): 300}, {(1,): 1, (2,): 300}
    assert run(source, d=d, words=[(1,), (2,), (1,)], n=2) == 0
    for w in [(1,), (2,), (1,)]:
        python(expected, w, 2)
    assert d == expected
    if "get" not in statement:
        counts = [5, 300]
        assert run(source, d=counts, words=[0, 1, 1], n=4) == 0
        expected = [5, 300]
        for i in [0, 1, 1]:
            python(expected, i, 4)
        assert counts == expected


INDEXED = """
u = (d, words, keep) => {
  k = ""
  for i in range(n) {
    w = words[i]
    d[w] = d[w] - 1
    if keep {
      k = w
    }
  }
  k
}
u(d, words, keep)
"""


@pytest.mark.parametrize("keep", [False, True])
@pytest.mark.parametrize("seq", [list, tuple])
def test_an_item_read_into_the_key_of_the_update_behind_it(keep, seq):
    # The name's handle is its own, or another name keeps its item.
    words = seq(["a", "b", "a", "c"] * 3)
    d = {"a": 1, "b": 300, "c": 0}
    assert run(INDEXED, d=d, words=words, keep=keep, n=len(words)) == ("c" if keep else "")
    assert d == {"a": -5, "b": 297, "c": -3}
    with pytest.raises(RuntimeError, match="KeyError: .zz."):
        run(INDEXED, d=d, words=seq(["a", "zz"]), keep=keep, n=2)
    assert d["a"] == -6
