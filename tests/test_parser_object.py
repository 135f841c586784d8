"""TreeSitterParser and its TreeNode snapshots, on the real grammar and IR."""

import os
import re
import subprocess
import sys
import threading

import pytest

import brisel._kiln as kiln
from small_stack import on_small_stack

P = kiln.TreeSitterParser


def test_snapshot_of_an_assignment():
    t = P().parse("x = 1", 0)
    assert repr(t) == "<TreeNode source_file 0..5>"
    assert (t.kind, t.text, t.start_byte, t.end_byte) == ("source_file", "x = 1", 0, 5)
    assign = t.children[0].children[0]
    # All children, anonymous tokens included.
    assert [c.kind for c in assign.children] == ["lvalue", "=", "literal"]
    eq = assign.children[1]
    assert (eq.text, eq.start_row, eq.start_col, eq.end_row, eq.end_col) == ("=", 0, 2, 0, 3)
    # A new list on every read, holding the very same child objects.
    a, b = assign.children, assign.children
    assert a is not b and all(x is y for x, y in zip(a, b))


def test_positions_count_bytes_and_rows():
    t = P().parse('x = 1\ny = "\u00e9"', 0)
    second = t.children[-1]
    assert (second.start_byte, second.start_row, second.start_col) == (6, 1, 0)
    assert (second.end_byte, second.end_row, second.end_col) == (14, 1, 8)
    assert second.text == 'y = "\u00e9"'


def test_empty_text():
    t = P().parse("", 0)
    assert (t.kind, t.text, t.children) == ("source_file", "", [])
    assert (t.start_byte, t.end_byte, t.start_row, t.start_col, t.end_row, t.end_col) == (0,) * 6
    assert P().parse("") == []


def test_pretty():
    assert P().parse("x = 1", 0).pretty() == "\n".join([
        "(source_file",
        "  (statement",
        "    (assignment",
        "      (lvalue",
        "        (unpack_target",
        '          (identifier "x")',
        "        )",
        "      )",
        '      (= "=")',
        "      (literal",
        "        (number",
        '          (integer "1")',
        "        )",
        "      )",
        "    )",
        "  )",
        ")",
    ])


@pytest.mark.parametrize("source, leaf", [
    ('x = "' + "a" * 36 + '"', '(string "' + '"' + "a" * 36 + '"' + '")'),  # 38 bytes: shown
    ('x = "' + "a" * 38 + '"', "(string)"),                                 # 40 bytes: kind only
    ('x = "a\nb"', r'(string ""\"a\nb\""")'),                             # two lines: escaped
])
def test_pretty_leaf_texts(source, leaf):
    assert P().parse(source, 0).pretty().splitlines()[-5].strip() == leaf


def test_levels_give_the_program_ir():
    p = P()
    src = "x = 1\nf(x)"
    ir = p.parse(src)
    assert isinstance(ir, list) and len(ir) == 2
    for level in (1, 2, 3, -1):
        assert repr(p.parse(src, level)) == repr(ir)
    assert type(p.parse(src, 0)).__name__ == "TreeNode"


def test_comments_and_none_statements():
    p = P()
    assert p.parse("# c\nNone") == [None]
    assert p.parse("None\n# c\nNone") == [None, None]
    # The comment is a child of the tree, but no item of the program.
    assert [c.kind for c in p.parse("# c\nx = 1", 0).children] == ["comment", "statement"]
    assert len(p.parse("# c\nx = 1")) == 1


def test_errors_leave_the_parser_usable():
    p = P()
    for level in (0, 3):
        with pytest.raises(SyntaxError) as e:
            p.parse("x = (", level)
        assert e.value.msg == "Unexpected token 'x = (' at line 1, column 1"
    with pytest.raises(SyntaxError, match=r"^Unexpected token 'def f\(x\)' at line 1, column 1\. Brisel uses"):
        p.parse("def f(x) { }")
    with pytest.raises(ValueError, match="^enum 'E': duplicate variant 'A'$"):
        p.parse("enum E { A; A }")
    with pytest.raises(OverflowError) as e:
        p.parse("x", 2**31)
    assert e.value.args == ("out of range integral type conversion attempted",)
    with pytest.raises(OverflowError):
        p.parse("x", -2**31 - 1)
    with pytest.raises(OverflowError):
        p.parse("x", 2**70)
    with pytest.raises(TypeError):
        p.parse(1)
    with pytest.raises(TypeError):
        p.parse("x", "0")
    with pytest.raises(TypeError):
        p.parse()
    with pytest.raises(TypeError):
        p.parse("x", 0, bogus=1)
    assert p.parse(source="x = 1", level=0).kind == "source_file"
    assert repr(p.parse("x = 1", -2**31)) == repr(p.parse("x = 1", 2**31 - 1))


def test_signatures():
    assert P.__text_signature__ == "()"
    assert P.parse.__text_signature__ == "($self, source, level=3)"
    assert kiln.TreeNode.__doc__ == "A Python-accessible representation of a tree-sitter Node"
    with pytest.raises(TypeError):
        kiln.TreeNode()
    with pytest.raises(TypeError):
        P(1)


def test_deep_nesting():
    depth = 20000
    src = "x = " + "(" * depth + "1" + ")" * depth
    t = P().parse(src, 0)
    deepest, stack = 0, [(t, 1)]
    while stack:
        node, d = stack.pop()
        deepest = max(deepest, d)
        stack.extend((c, d + 1) for c in node.children)
    assert deepest > depth
    del t, node, stack  # released in a loop, not by recursion
    with pytest.raises(ValueError, match="nested too deeply"):
        P().parse(src)


MEMORY_SCRIPT = """
import resource, sys
import brisel._kiln as kiln
depth = int(sys.argv[1])
src = "x = " + "(" * depth + "1" + ")" * depth
parser = kiln.TreeSitterParser()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = parser.parse(src, 0)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) // 1024, len(t.text), t.children[0].text == src)
"""


def test_deep_snapshots_share_their_text():
    # Every enclosing group covers the text of all groups inside it: copying
    # each node's text would take about depth squared bytes (400 MB here).
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=0") + ":quarantine_size_mb=0"
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, "20000"], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    grown_mb, text_len, same = out.stdout.split()
    assert int(text_len) == 4 + 2 * 20000 + 1 and same == "True"
    assert int(grown_mb) < 120, grown_mb


DEPTH_LIMIT = 50000


def test_snapshots_past_the_bracket_limit_are_refused_before_parsing():
    message = f"brackets nested too deeply (more than {DEPTH_LIMIT} levels)"
    for src in ["(" * 200000 + "1" + ")" * 200000, "x = " + "[" * (DEPTH_LIMIT + 1)]:
        with pytest.raises(SyntaxError, match=re.escape(message)):
            P().parse(src, 0)
    # brackets inside literals and comments are not nesting
    quoted = "(" * (DEPTH_LIMIT + 10)
    t = P().parse(f"x = '{quoted}'  # {quoted}\ny = f\"{{1}}{quoted}\"", 0)
    assert t.kind == "source_file" and len(t.children) == 3


DEPTH_MEMORY_SCRIPT = """
import resource
import brisel._kiln as kiln
src = "(" * 200000 + "1" + ")" * 200000
parser = kiln.TreeSitterParser()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    parser.parse(src, 0)
except SyntaxError:
    pass
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_a_refused_deep_text_costs_little_memory():
    out = subprocess.run([sys.executable, "-c", DEPTH_MEMORY_SCRIPT], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout) < 20, out.stdout  # the parse alone would take over 200 MB


@pytest.mark.parametrize("stack_kib", [256, 512, 4096])
def test_deep_input_fails_cleanly_on_small_thread_stacks(stack_kib):
    results = {}

    def convert():
        parser = P()
        results["shallow"] = parser.parse("a.m(" * 3 + "x" + ")" * 3)
        try:
            parser.parse("a.m(" * 5000 + "x" + ")" * 5000)
        except ValueError as e:
            results["deep"] = str(e)

    on_small_stack(convert, stack_kib * 1024)
    assert len(results["shallow"]) == 1
    assert results["deep"] == "expression nested too deeply"


class Reenter:
    """A level whose conversion calls back into the parser that is converting it."""

    def __init__(self, parser):
        self.parser = parser
        self.inner = None

    def __index__(self):
        try:
            self.parser.parse("x")
        except RuntimeError as e:
            self.inner = str(e)
        return 0


def test_one_call_at_a_time():
    p = P()
    level = Reenter(p)
    assert p.parse("x = 1", level).kind == "source_file"
    assert level.inner == "Already borrowed"
    assert p.parse("y") is not None  # free again


def test_a_second_thread_is_refused_at_once():
    p = P()
    holding, done = threading.Event(), threading.Event()
    seen = []

    class Level:
        def __index__(self):
            holding.set()
            done.wait(10)
            return 0

    def other():
        holding.wait(10)
        try:
            seen.append(p.parse("y"))
        except RuntimeError as e:
            seen.append(str(e))
        done.set()

    t = threading.Thread(target=other)
    t.start()
    assert p.parse("x", Level()).kind == "source_file"
    t.join(10)
    assert seen == ["Already borrowed"]


def test_two_threads_share_a_parser_without_crash_or_hang():
    p = P()
    src = "\n".join(f"v{i} = [{i}, {i} + 1, f(v{i})]" for i in range(200))
    outcomes = []

    def work():
        for level in (0, 3) * 10:
            try:
                r = p.parse(src, level)
                outcomes.append("tree" if level == 0 else len(r))
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                outcomes.append("busy")

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    finally:
        sys.setswitchinterval(old)
    assert len(outcomes) == 40
    assert set(outcomes) <= {"tree", 200, "busy"}
