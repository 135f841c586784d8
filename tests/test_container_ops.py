"""Errors of item access and of the methods of builtin containers and
strings, as programs see them: the first line of the error text of each
failing program."""

import pytest

import brisel._kiln as kiln

ERRORS = [
    ('d = dict()\nd["b"]', "KeyError: 'b'"),
    ("d = dict()\nd[tuple(1, 2)]", "KeyError: (1, 2)"),
    ("d = dict()\nd[[1]]", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nd[[1]] = 2", "TypeError: unhashable type: 'list'"),
    ("xs = [1]\nxs[3]", "IndexError: list index out of range"),
    ("xs = [1]\nxs[-2] = 0", "IndexError: list assignment index out of range"),
    ('xs = [1]\nxs["a"]', "TypeError: list indices must be integers or slices, not str"),
    ("t = tuple(1, 2)\nt[5]", "IndexError: tuple index out of range"),
    ("d = dict()\nd.get([1])", "TypeError: unhashable type: 'list'"),
    ("d = dict()\nd.get()", "TypeError: get expected at least 1 argument, got 0"),
    ("d = dict()\nd.get(1, 2, 3)", "TypeError: get expected at most 2 arguments, got 3"),
    ("xs = [1]\nxs.append(1, 2)", "TypeError: list.append() takes exactly one argument (2 given)"),
    ('"a".nothing()', "AttributeError: 'str' object has no attribute 'nothing'"),
    ('",".join([1])', "TypeError: sequence item 0: expected str instance, int found"),
]


@pytest.mark.parametrize("source, expected", ERRORS)
def test_error_text(source, expected):
    with pytest.raises(RuntimeError) as e:
        kiln.Pipeline().execute(source)
    assert str(e.value).split("\n", 1)[0] == expected
