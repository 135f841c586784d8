"""The helpers of interactive front ends: process_input, slash commands,
exit messages, continuation and line joining, names from error texts."""

import pytest

import brisel._kiln as kiln


class Facade:
    def __init__(self):
        self.calls = []

    def parse(self, text):
        self.calls.append(("parse", text))
        return "parsed"

    def execute(self):
        self.calls.append(("execute",))
        return 42


def test_process_input_levels():
    tree = kiln.process_input(None, "x = 1", 0)
    assert type(tree) is kiln.TreeNode and tree.kind == "source_file"
    ir = kiln.process_input(None, "x = 1\ny = 2", 1)
    assert [type(n) for n in ir] == [kiln.IRNode, kiln.IRNode]
    f = Facade()
    assert kiln.process_input(f, "x", 2) == "parsed" and f.calls == [("parse", "x")]
    f = Facade()
    assert kiln.process_input(f, "x") == 42 and f.calls == [("parse", "x"), ("execute",)]


def test_process_input_errors():
    with pytest.raises(ValueError, match=r"^Invalid parsing level: 9\. Must be 0-3$"):
        kiln.process_input(None, "x = 1", 9)
    for level in (256, -1):
        with pytest.raises(OverflowError):
            kiln.process_input(None, "x = 1", level)
    f = Facade()
    for level in (0, 1):
        with pytest.raises(SyntaxError):
            kiln.process_input(f, "x = (1 +", level)
    assert f.calls == []
    with pytest.raises(TypeError):
        kiln.process_input(None, 5)


@pytest.mark.parametrize("command, expected", [
    ("/HELP", ("help", None)),
    ("/load  a.brs  ", ("load", "a.brs")),
    ("/set x 1", ("set", "x 1")),
    ("/ help", ("help", None)),
    ("/", (None, None)),
    ("/   ", (None, None)),
    (" /help", (None, None)),
    ("help", (None, None)),
    ("", (None, None)),
    ("/İ", ("i\u0307", None)),  # full case mapping
])
def test_parse_repl_command(command, expected):
    assert kiln.parse_repl_command(command) == expected


def test_repl_exit_message_picks_by_exact_reason():
    def seen(reason):
        return {kiln.repl_exit_message(reason) for _ in range(400)}

    normal, abort, weird = seen("ok"), seen("abort"), seen("weird")
    assert len(normal) > 10 and len(abort) > 10 and len(weird) > 3
    assert normal.isdisjoint(abort) and normal.isdisjoint(weird) and abort.isdisjoint(weird)
    assert weird <= {"this was an exit.", "evaluation evaluated itself.", "the repl has decided.",
                     "no further interpretation available.", "this message is final.", "nothing follows.",
                     "this statement terminates.", "the rest is silence.", "control returned to nowhere.",
                     "the computation noticed you watching."}
    assert (seen("Abort") | seen("")).isdisjoint(abort | weird)


@pytest.mark.parametrize("text, expected", [
    ("f(1,", True), ("x = 1 +", True), ("a ->", True), ("} else", True), ("while", True),
    ('print("(")', True), ("a,", True), ("x = 1 ~>", True),
    ("x = 1", False), ("f(1)", False), ("{}", False), (")(", False), ("", False), ("elsewhere", False),
])
def test_should_continue_multiline(text, expected):
    assert kiln.should_continue_multiline(text) is expected


@pytest.mark.parametrize("code, expected", [
    ("  x = 1 +\n      2", "  x = 1 + 2"),
    ("xs\n  .map(f)\n  .filter(g)", "xs.map(f).filter(g)"),
    ("x = 1\n.5", "x = 1\n.5"),
    (".map(f)", ".map(f)"),
    ("a = [1,\n  2,\n  3]\nb", "a = [1, 2, 3]\nb"),
    ("x +\n\ny", "x + \ny"),
])
def test_preprocess_multiline(code, expected):
    assert kiln.preprocess_multiline(code) == expected


@pytest.mark.parametrize("msg, expected", [
    ("name 'foo' is not defined", "foo"),
    ("name '' is not defined", ""),
    ("NameError: name 'foo' is not defined", None),
    ("name 'foo'", None),
])
def test_extract_name_from_error(msg, expected):
    assert kiln.extract_name_from_error(msg) == expected
