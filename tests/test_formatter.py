"""The source formatter's Python face: format_code, FormatConfig, Formatter,
and `python -m brisel fmt`."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import brisel._kiln as kiln

ROOT = Path(__file__).resolve().parent.parent
FormatConfig = kiln.FormatConfig
Formatter = kiln.Formatter


def test_format_code_defaults_and_arguments():
    src = "[1,2,  3]\n\n\n\na   +b\r\n"
    want = "[1, 2, 3]\n\na + b\n"
    assert kiln.format_code(src) == kiln.format_code(src, None) == want
    assert kiln.format_code(src, FormatConfig()) == want
    assert kiln.format_code("") == "\n"
    assert kiln.format_code("enum E { A; B }") == "enum E { A; B }\n"
    # A syntax error is no failure: its text stays.
    assert kiln.format_code("x = (1,\n  ]\n") == "x = (1,\n  ]\n"
    with pytest.raises(TypeError, match="source"):
        kiln.format_code(b"x")
    with pytest.raises(TypeError, match="config"):
        kiln.format_code("x", {"indent_size": 2})


def test_settings_reach_the_layout():
    src = "alpha + beta + gamma"
    assert kiln.format_code(src, FormatConfig(line_length=16)) == "alpha + beta +\n    gamma\n"
    assert kiln.format_code(src, FormatConfig(2, 16)) == "alpha + beta +\n  gamma\n"
    arms = "match x {\n  1  => { a }\n  22 => { b }\n}"
    assert kiln.format_code(arms) == "match x {\n    1  => { a }\n    22 => { b }\n}\n"
    assert kiln.format_code(arms, FormatConfig(align=False)) == "match x {\n    1 => { a }\n    22 => { b }\n}\n"


def test_format_config_fields_and_repr():
    c = FormatConfig()
    assert repr(c) == "FormatConfig(indent_size=4, line_length=120, align=True)"
    c.indent_size, c.line_length, c.align = 0, 2**64 - 1, False
    assert repr(c) == f"FormatConfig(indent_size=0, line_length={2**64 - 1}, align=False)"
    assert (c.indent_size, c.line_length, c.align) == (0, 2**64 - 1, False)
    assert repr(FormatConfig(align=False, indent_size=2)) == "FormatConfig(indent_size=2, line_length=120, align=False)"
    with pytest.raises(OverflowError):
        FormatConfig(indent_size=-1)
    with pytest.raises(TypeError, match="line_length"):
        FormatConfig(line_length="80")
    with pytest.raises(TypeError, match="align"):
        FormatConfig(align=1)
    with pytest.raises(TypeError, match="align"):
        c.align = "yes"
    assert c.align is False


def test_from_toml_section():
    c = FormatConfig.from_toml_section("[lint]\nindent_size = 9\n[format]\nindent_size = 2\nline_length=80\nalign = false\n")
    assert (c.indent_size, c.line_length, c.align) == (2, 80, False)
    assert repr(FormatConfig.from_toml_section("x = 1")) == repr(FormatConfig())
    for text, value in [('[format]\nalign = "true"', '"true"'), ("[format]\nindent_size = 4 # c", "4 # c"),
                        ("[format]\nline_length = -1", "-1")]:
        with pytest.raises(ValueError, match="value: " + value.replace("+", r"\+")):
            FormatConfig.from_toml_section(text)
    with pytest.raises(TypeError):
        FormatConfig.from_toml_section(b"[format]")


def test_formatter_keeps_its_own_copy():
    c = FormatConfig(line_length=16)
    f = Formatter(c)
    c.line_length = 120
    assert f.format("alpha + beta + gamma") == "alpha + beta +\n    gamma\n"
    assert Formatter().format("a   +b") == Formatter(None).format("a   +b") == "a + b\n"
    with pytest.raises(TypeError, match="config"):
        Formatter(5)
    with pytest.raises(TypeError, match="source"):
        f.format(None)


def brisel(*args, cwd=None):
    # An empty config file: the user's own settings must not change the output.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    return subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True, text=True,
                          env=env, timeout=60, cwd=cwd)


def test_fmt_command(tmp_path):
    a = tmp_path / "a.brs"
    b = tmp_path / "b.brs"
    a.write_bytes(b"[1,2,  3]\r\n")
    b.write_bytes(b"a   +b")
    out = brisel("fmt", str(a), str(b))
    assert (out.returncode, out.stdout, out.stderr) == (0, "[1, 2, 3]\na + b\n", "")
    assert a.read_bytes() == b"[1,2,  3]\r\n"
    os.chmod(a, 0o640)
    out = brisel("fmt", "--write", str(a), str(b))
    assert (out.returncode, out.stdout) == (0, "")
    assert a.read_bytes() == b"[1, 2, 3]\n" and b.read_bytes() == b"a + b\n"
    assert os.stat(a).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.brs", "b.brs"]


def test_fmt_command_leaves_a_file_that_does_not_parse(tmp_path):
    bad = tmp_path / "bad.brs"
    bad.write_bytes(b"x = (1 +\n")
    out = brisel("fmt", "--write", str(bad))
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.strip() == f"{bad}: Unexpected token 'x = (1 +' at line 1, column 1"
    assert bad.read_bytes() == b"x = (1 +\n"
    assert [p.name for p in tmp_path.iterdir()] == ["bad.brs"]


# Shapes whose line breaks or dropped separators could change the parse.
SAME_RESULT = [
    '{"a": 1,}',
    'x = {"a": 1,  # one\n "b": 2}\nx',
    'f = (a, b=2) => { a + b }\nf(1,\n  b=5)',
    'xs = [3, 1, 2]\nxs  # all\n  .copy()\n  .pop()',
    'x = 0\nif x { 1 }  # no\nelse { 2 }',
    'try { raise ValueError("v") }  # raise\nexcept {\n  e: KeyError => { 1 }\n  # then\n  _ => { 2 }\n}\nfinally { 3 }',
    '~ ~5',
    'struct P { @static mk() => { 1 } }\nP.mk()',
    'dict([tuple("k", 1)], a = 2)',
    'r = 0\nfor (a, b,) in [tuple(1, 2)] { r = a + b }\nr',
    'match tuple(1, 2) { (a, b,) => { a + b } }',
    'n = 0\nwhile n < 3 {\n  n = n + 1 }\nn',
]


@pytest.mark.parametrize("source", SAME_RESULT)
def test_formatted_shapes_give_the_same_result(source, capfd):
    once = kiln.format_code(source)
    assert kiln.format_code(once) == once
    assert run(once, capfd) == run(source, capfd)
    assert not run(source, capfd)[0].startswith("RuntimeError: Unexpected"), source


# Valid programs with a top-level line indented by mistake: the first format
# moves the line back, and must align what the second format would.
MISINDENTED = [
    ("via = (x) => { x }\n   two = (a) => { a }\nvs = (a, *rest) => { a }\n",
     "via = (x)       => { x }\ntwo = (a)       => { a }\nvs = (a, *rest) => { a }\n"),
    ("times3 = 3\n    via = (x) => { x * times3 }\ntwo = (a) => { a }\n surplus = (x) => { two(x) }\n",
     "times3 = 3\nvia = (x)     => { x * times3 }\ntwo = (a)     => { a }\nsurplus = (x) => { two(x) }\n"),
    ("  odd = (n) => { n }\nsum = (a) => { a }\nlater = () => { 2 }\n",
     "odd = (n)  => { n }\nsum = (a)  => { a }\nlater = () => { 2 }\n"),
]


@pytest.mark.parametrize("source, want", MISINDENTED)
def test_a_misindented_line_is_formatted_once_and_for_all(source, want):
    once = kiln.format_code(source)
    assert once == want
    assert kiln.format_code(once) == once


# ---- every program of the repository ---------------------------------------------

SKIP_DIRS = {"build", ".deps", ".venv", ".git", "node_modules"}
CORPUS = sorted(p for p in ROOT.rglob("*.brs") if not SKIP_DIRS.intersection(p.relative_to(ROOT).parts))
ATOMS = {"string", "fstring", "bstring", "comment"}
CLOSERS = {")", "]", "}", "{"}


def tokens(source):
    """The tokens of a source in order (a string literal or comment is one
    token) and the kinds of its syntax tree's nodes but comments, in order;
    None when it does not parse cleanly."""
    out, kinds = [], []
    try:
        stack = [kiln.TreeSitterParser().parse(source, 0)]
    except SyntaxError:
        return None
    while stack:
        node = stack.pop()
        if node.kind == "ERROR" or (not node.children and node.start_byte == node.end_byte and node.kind != "source_file"):
            return None
        if node.kind != "comment" and node.kind not in (",", ";"):
            kinds.append(node.kind)
        if node.kind in ATOMS or not node.children:
            text = node.text.rstrip() if node.kind == "comment" else node.text
            if node.kind != "source_file":
                out.append(text)
            continue
        stack.extend(reversed(node.children))
    return out, kinds


def without_separators(toks):
    """The tokens without the separators, which a format may drop (every ";"
    and a comma that closes a list) or move (a comma goes before the comment
    of its item)."""
    return [t for t in toks if t not in (",", ";")]


def inner_commas(toks):
    """The commas that separate two items (the next token but comments is no
    closing bracket or body): a format keeps every one."""
    code = [t for t in toks if not t.startswith("#")]
    return sum(1 for i, t in enumerate(code) if t == "," and i + 1 < len(code) and code[i + 1] not in CLOSERS)


def run(source, capfd):
    try:
        outcome = repr(kiln.Pipeline().execute(source))
    except Exception as e:  # the failure is part of the outcome to compare
        outcome = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
    return outcome, capfd.readouterr().out


def corpus_id(path):
    return path.relative_to(ROOT).as_posix()


def test_the_corpus_is_found():
    folders = {corpus_id(p).split("/")[0] for p in CORPUS}
    assert {"tests", "bench", "brisel_core"} <= folders, folders


@pytest.mark.parametrize("path", CORPUS, ids=corpus_id)
def test_formatting_keeps_every_token_and_settles(path):
    source = path.read_text(encoding="utf-8")
    parsed = tokens(source)
    assert parsed is not None, "the program does not parse"
    once = kiln.format_code(source)
    reparsed = tokens(once)
    assert reparsed is not None, once
    (before, tree), (after, tree_after) = parsed, reparsed
    assert tree_after == tree  # the same syntax tree
    assert without_separators(after) == without_separators(before)
    assert inner_commas(after) >= inner_commas(before) and after.count(",") <= before.count(",")
    assert kiln.format_code(once) == once


@pytest.mark.parametrize("path", CORPUS, ids=corpus_id)
def test_formatted_programs_give_the_same_result(path, capfd):
    source = path.read_text(encoding="utf-8")
    formatted = kiln.format_code(source)
    if formatted == source:
        return  # the same text runs the same: nothing to compare
    capfd.readouterr()
    original = run(source, capfd)
    assert run(formatted, capfd) == original


def test_fmt_check_and_standard_input(tmp_path):
    tidy = tmp_path / "tidy.brs"
    tidy.write_bytes(b"a + b\n")
    messy = tmp_path / "messy.brs"
    messy.write_bytes(b"a   +b")
    out = brisel("fmt", "--check", str(tidy))
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    out = brisel("fmt", "--check", str(tidy), str(messy))
    assert (out.returncode, out.stdout, out.stderr) == (1, f"{messy}\n", "")
    assert messy.read_bytes() == b"a   +b"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    for args, expected in [(["-"], (0, "[1, 2]\n")), (["--write", "-"], (0, "[1, 2]\n")),
                           (["--check", "-"], (1, "-\n"))]:
        out = subprocess.run([sys.executable, "-m", "brisel", "fmt", *args], input="[1,2]\r\n",
                             capture_output=True, text=True, env=env, timeout=60)
        assert (out.returncode, out.stdout) == expected, args
