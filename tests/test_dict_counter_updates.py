"""Counter updates (`d[k] = d.get(k, 0) + n`, `d[k] = d[k] - n`) of a
function's slots on dicts that Python made and reads back: the update finds
a str key's entry in the dict's own table and writes the new count there,
so the dict must end as Python's own updates would leave it, whatever its
size, its deleted entries, its keys' types and who else holds its ints."""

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

