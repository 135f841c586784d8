"""The SourceMap class: positions, lines, snippets and its Python surface."""

import pytest

import brisel._kiln as kiln

SourceMap = kiln.SourceMap
THREE = b"x = 1\ny = foo(2)\nz = 3"


def test_snippet_under_a_span():
    m = SourceMap(THREE)
    assert m.get_snippet(10, 13, 1) == "  1 | x = 1\n  2 | y = foo(2)\n    |     ^~~\n  3 | z = 3"
    assert m.get_snippet(10, 13) == "  2 | y = foo(2)\n    |     ^~~"
    assert m.get_snippet(10, 9, 0) == "  2 | y = foo(2)\n    |     ^"
    assert m.get_snippet(start_byte=10, end_byte=13, context_lines=0) == m.get_snippet(10, 13)


def test_positions_and_lines():
    m = SourceMap(bytearray(b"ab\r\n\xc3\xa9x"), "main.brs")
    assert (m.line_count(), m.byte_to_line_col(6), m.byte_to_line_col(99)) == (2, (2, 3), (2, 96))
    assert (m.get_line(1), m.get_line(2), m.get_line(0), m.get_line(3)) == ("ab\r", "\u00e9x", "", "")
    assert (m.line_to_offset(1), m.line_to_offset(2), m.line_to_offset(0), m.line_to_offset(3)) == (0, 4, None, None)
    assert SourceMap(b"\xffa").get_line(1) == "\ufffda"


def test_attributes_and_repr():
    m = SourceMap([120, 10, 255])
    assert (m.source, m.filename) == (b"x\n\xff", "<input>")
    assert repr(SourceMap(THREE)) == 'SourceMap("<input>", 22 bytes)'
    assert repr(SourceMap(b"a", 'dir\\"q"\n.brs')) == r'SourceMap("dir\\\"q\"\n.brs", 1 bytes)'
    with pytest.raises(AttributeError):
        m.source = b""
    assert SourceMap.__text_signature__ == '(source, filename="<input>")'
    assert SourceMap.get_snippet.__text_signature__ == "($self, start_byte, end_byte, context_lines=0)"
    assert SourceMap.line_count.__doc__ == "Total number of lines."


@pytest.mark.parametrize("call, exc", [
    (lambda: SourceMap("abc"), TypeError),
    (lambda: SourceMap(5), TypeError),
    (lambda: SourceMap([1, "a"]), TypeError),
    (lambda: SourceMap([256]), OverflowError),
    (lambda: SourceMap([-1]), OverflowError),
    (lambda: SourceMap(b"", filename=3), TypeError),
    (lambda: SourceMap(THREE).byte_to_line_col(-1), OverflowError),
    (lambda: SourceMap(THREE).get_line(2**64), OverflowError),
    (lambda: SourceMap(THREE).get_snippet(0, 1, -1), OverflowError),
    (lambda: SourceMap(THREE).line_to_offset("1"), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_wild_offsets_do_not_exhaust_memory():
    m = SourceMap(b"ab\ncd")
    assert m.get_snippet(2**64 - 1, 2**64 - 1) == "  2 | cd\n    |   ^"
