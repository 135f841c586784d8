"""The linter from Python: Severity, Diagnostic, LintConfig, lint_code and
`python -m brisel lint`."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import brisel._kiln as kiln
from brisel._kiln import Diagnostic, LintConfig, Severity, lint_code

ROOT = Path(__file__).resolve().parent.parent

RETURN_THEN_TWO = "f = () => {\n    return 1\n    g(2)\n    g(3)\n}\n"
PROGRAMS = sorted((ROOT / "tests" / "programs").rglob("*.brs"))


def places(found):
    return [(d.code, d.line, d.column) for d in found]


def test_a_finding_as_python_sees_it():
    found = lint_code("x = 1\n\ny=22 \n")
    assert places(found) == [("W100", 3, 1), ("W101", 3, 5)]  # the formatter drops the space too
    d = found[1]
    assert (d.code, d.message, d.line, d.column) == ("W101", "Trailing whitespace", 3, 5)
    assert str(d) == "3:5: warning [W101]: Trailing whitespace"
    assert repr(d) == "Diagnostic(W101, 3:5)"
    assert d.severity is Severity.Warning
    assert (d.end_line, d.end_column) == (None, None)
    assert (d.source_line, d.suggestion, d.has_suggestion) == ("y=22 ", "y=22", True)
    assert d != lint_code("x = 1\n\ny=22 \n")[1]  # identity, not value
    with pytest.raises(TypeError):
        Diagnostic()


def test_trailing_tab_and_space():
    (d,) = lint_code("y = 2\t \n", LintConfig(disabled_codes=["W100"]))
    assert (d.code, d.line, d.column, d.suggestion) == ("W101", 1, 6, "y = 2")
    assert lint_code("x = 1\r\ny = 2\r\n") == []


def test_severity_values():
    assert [int(s) for s in (Severity.Error, Severity.Warning, Severity.Info, Severity.Hint)] == [0, 1, 2, 3]
    assert Severity.Warning == 1 and Severity.Error == 0 and Severity.Error != 1
    assert Severity.Info == Severity.Info and Severity.Info != Severity.Hint
    assert Severity.Info != "INFO" and not (Severity.Info == 2.0)
    assert repr(Severity.Info) == str(Severity.Info) == "Severity.INFO"
    assert Severity.Hint.name == "HINT"
    assert hash(Severity.Warning) == hash(Severity.Warning) and len({Severity.Hint, Severity.Hint}) == 1
    with pytest.raises(TypeError):
        Severity.Error < Severity.Hint
    with pytest.raises(TypeError):
        Severity()


DEFAULT_REPR = ("LintConfig(syntax=true, style=true, semantic=true, ir=false, names=false, max_nesting=5, "
                "max_complexity=10, max_length=30, max_params=6, disabled=[])")


def test_config_fields_and_repr():
    c = LintConfig()
    assert repr(c) == DEFAULT_REPR
    assert (c.check_syntax, c.check_ir, c.max_parameters, c.disabled_codes) == (True, False, 6, [])
    c = LintConfig(False, check_ir=True, max_function_length=0, disabled_codes=("W101", 'a"b\\'))
    assert repr(c) == ("LintConfig(syntax=false, style=true, semantic=true, ir=true, names=false, max_nesting=5, "
                       'max_complexity=10, max_length=0, max_params=6, disabled=["W101", "a\\"b\\\\"])')
    c.max_nesting_depth = 2
    c.check_names = True
    c.disabled_codes = ["E100"]
    assert (c.max_nesting_depth, c.check_names, c.disabled_codes) == (2, True, ["E100"])
    assert LintConfig.disabled_codes.__doc__ == "Diagnostic codes to suppress globally (config-level on/off)."


@pytest.mark.parametrize("field, value, error", [
    ("max_parameters", -1, OverflowError),
    ("max_nesting_depth", 2**70, OverflowError),
    ("check_ir", 1, TypeError),
    ("check_style", None, TypeError),
    ("max_function_length", 3.0, TypeError),
    ("disabled_codes", "W101", TypeError),
    ("disabled_codes", ["W101", 7], TypeError),
])
def test_config_refuses_wrong_types(field, value, error):
    with pytest.raises(error):
        LintConfig(**{field: value})
    c = LintConfig()
    before = getattr(c, field)
    with pytest.raises(error):
        setattr(c, field, value)
    assert getattr(c, field) == before
    with pytest.raises(AttributeError):
        delattr(c, field)


def test_config_setter_refuses_none_for_codes():
    c = LintConfig(disabled_codes=None)
    with pytest.raises(TypeError):
        c.disabled_codes = None


def test_suppression_comments():
    source = ("f = () => {\n"
              "    return 1\n"
              "    g(2)  # noqa: W101 \n"    # W101 silenced, W100 and W300 stay
              "    g(3)  # noqa: w300\n"     # lower case matches nothing
              "    g(4)  # noqa:\n"          # bare: every code
              "}\n")
    assert places(lint_code(source)) == [("W100", 3, 1), ("W300", 3, 5), ("W300", 4, 5)]


def test_syntax_error_gives_one_finding():
    found = lint_code("x = 1 \ny = (  # noqa\n")
    assert [d.code for d in found] == ["E100"]
    (d,) = found
    assert d.severity is Severity.Error and "at line" in d.message
    assert lint_code("x = (\n", LintConfig(disabled_codes=["E100"])) == []
    # Without the syntax stage the other rules run on the broken text.
    assert places(lint_code("x = 1 \ny = (\n", LintConfig(check_syntax=False))) == [("W100", 1, 1), ("W101", 1, 6)]


def test_unreachable_after_return():
    found = lint_code(RETURN_THEN_TWO)
    assert places(found) == [("W300", 3, 5), ("W300", 4, 5)]
    assert {d.message for d in found} == {"Unreachable code after return"}
    assert lint_code(RETURN_THEN_TWO, LintConfig(check_semantic=False)) == []
    assert places(lint_code(RETURN_THEN_TWO, LintConfig(disabled_codes=["W300"]))) == []


def test_lint_code_arguments():
    assert kiln.lint_code.__text_signature__ == "(source, config=None)"
    assert lint_code("x = 1\n", None) == [] and lint_code(source="x = 1\n", config=LintConfig()) == []
    with pytest.raises(TypeError):
        lint_code(b"x = 1\n")
    with pytest.raises(TypeError):
        lint_code("x = 1\n", {"check_style": False})
    with pytest.raises(UnicodeEncodeError):
        lint_code("x = '\ud800'\n")


def brisel(*args):
    # An empty config file: the user's own settings must not change the output.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    return subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True,
                          text=True, env=env, timeout=60)


def test_command_line(tmp_path):
    clean = tmp_path / "clean.brs"
    clean.write_bytes(b"x = 1\r\n")  # kept as written: no finding for the carriage return
    messy = tmp_path / "messy.brs"
    messy.write_text("x = 1 \n" + RETURN_THEN_TWO)
    out = brisel("lint", str(clean))
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    out = brisel("lint", str(clean), str(messy))
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        f"{messy}:1:1: warning [W100]: Line differs from formatted version",
        f"{messy}:1:6: warning [W101]: Trailing whitespace",
        f"{messy}:4:5: warning [W300]: Unreachable code after return",
        f"{messy}:5:5: warning [W300]: Unreachable code after return",
    ]
    out = brisel("lint", str(tmp_path / "missing.brs"))
    assert out.returncode == 1 and "cannot read" in out.stderr
    assert brisel("lint").returncode == 2


def test_semantic_findings():
    (d,) = lint_code("x == True\n")
    assert (d.code, d.severity, d.suggestion) == ("I101", Severity.Hint, "x")
    (d,) = lint_code("x = x\n")
    assert (d.code, d.message, d.suggestion) == ("I102", "Self-assignment has no effect", "remove")
    fact = "fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }\n"
    (d,) = lint_code(fact)
    assert (d.code, d.message) == (
        "I100", "Recursive call to 'fact' is not in tail position - consider restructuring for TCO")
    assert lint_code("fib = (n) => { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }\n") == []
    assert lint_code("y = zed\n") == []
    (d,) = lint_code("y = zed\n", LintConfig(check_names=True))
    assert (d.code, d.severity, d.message) == ("E200", Severity.Error, "Name 'zed' is not defined")
    source = "f = (self, a) => {\n    g = (b) => { 1 }\n    g\n}\n"
    assert places(lint_code(source)) == [("W201", 1, 12), ("W201", 2, 10)]
    assert lint_code(source, LintConfig(check_semantic=False)) == []


def lint_corpus(config):
    start = time.perf_counter()
    found = {path: lint_code(path.read_text(encoding="utf-8"), config) for path in PROGRAMS}
    return found, time.perf_counter() - start


def test_every_program_lints_without_an_error():
    assert len(PROGRAMS) > 0
    found, full = lint_corpus(LintConfig())
    errors = {str(p.relative_to(ROOT)): [str(d) for d in ds if d.severity is Severity.Error]
              for p, ds in found.items()}
    assert {p: e for p, e in errors.items() if e} == {}


def test_ir_analysis_findings_join_the_list():
    # E300 and I103 come from the analysis of the program's IR: with end
    # positions, columns in characters (the "é" before the call is one).
    source = ('f = (x: int) => { x }\ny = ["é", f("s")]\nmatch 3 { 1 => { 2 } }\n'
              'f("t")  # noqa: W101\nf("u")  # noqa\nf("v")  # noqa: E300\n')
    found = lint_code(source)
    assert [(d.code, d.line, d.column, d.end_line, d.end_column) for d in found] == [
        ("E300", 2, 11, 2, 17), ("I103", 3, 1, 3, 23), ("E300", 4, 1, 4, 7)]
    assert found[0].message == "argument 'x' of 'f' expects 'int' but got 'str'"
    assert found[0].severity is Severity.Error and found[1].severity is Severity.Hint
    assert found[0].source_line == 'y = ["é", f("s")]'
    assert lint_code(source, LintConfig(disabled_codes=["E300", "I103"])) == []
    # Without semantic checks the analysis does not run, whatever check_ir says.
    assert lint_code(source, LintConfig(check_semantic=False, check_ir=True)) == []


def test_syntax_tree_match_finding_stays_when_the_analysis_cannot_run():
    match = "x = 3\nmatch x { 1 => { 2 } }\n"
    (d,) = lint_code(match)
    assert (d.code, d.end_line) == ("I103", 2)
    # A tree with errors, linted without the syntax stage: no IR checks, so
    # the syntax-tree I103 (no end position) stays.
    (d,) = lint_code(match + "(\n", LintConfig(check_syntax=False))
    assert (d.code, d.end_line) == ("I103", None)


def test_control_flow_lints_need_check_ir():
    source = ("x = 1\nx = 2\nif x { y = 1 }\nprint(x, y)\n"
              "g = () => { print(y) }\n"
              "h = (c) => { if c { return 1 } else { return 2 }\n  c }\n"
              "k = (c) => { if c { return 1 } else { c } }\n")
    config = LintConfig(check_style=False, check_ir=True)
    assert [(d.code, d.line, d.column, d.message) for d in lint_code(source, config)] == [
        ("W312", 1, 1, "dead store: 'x' is overwritten before being read"),
        ("W310", 4, 10, "'y' may be uninitialized"),
        ("W311", 7, 3, "unreachable code"),
        ("W313", 8, 32, "redundant else: previous branch always exits; flatten this block to the enclosing scope"),
    ]
    assert [d.code for d in lint_code(source, LintConfig(check_style=False))] == []


def test_dead_stores_and_uninitialized_names_of_ordinary_programs():
    # The findings below are all true: values overwritten unread, and names
    # a loop or an if without else may leave unset (the programs rely on
    # them being nil). A finally body after returns, a loop variable that
    # hides an outer one and try/except rebinding give none.
    names = ["block_slots", "exceptions_finally", "fused_pairs", "rebinding_and_repeats",
             "struct_reflected_operators", "surplus_arguments", "call_entry_returns",
             "frame_reuse_extras", "for_store_slots"]
    found = {}
    config = LintConfig(check_style=False, check_ir=True)
    for path in PROGRAMS:
        if path.stem not in names:
            continue
        for d in lint_code(path.read_text(encoding="utf-8"), config):
            if d.code in ("W310", "W312"):
                found.setdefault(path.name, []).append((d.code, d.line))
    assert found == {
        "block_slots.brs": [("W310", 20)],
        "exceptions_finally.brs": [("W312", 19)],
        "fused_pairs.brs": [("W312", 22)],
        "rebinding_and_repeats.brs": [("W312", 8), ("W312", 10), ("W310", 35)],
        "struct_reflected_operators.brs": [("W312", 10)],
        "surplus_arguments.brs": [("W310", 6), ("W310", 14)],
    }


def test_deeply_nested_brackets_do_not_overflow_the_stack():
    # 6,000 nested brackets (12 KB): the nesting-depth rule walked the tree
    # by recursion and overflowed the C stack. In a child, so that a crash
    # fails this test alone.
    child = ("import brisel._kiln as k\n"
             "src = 'x = ' + '(' * 6000 + '1' + ')' * 6000 + '\\n'\n"
             "print(len([d for d in k.lint_code(src) if d.code == 'I200']))\n"
             "deep = 'if x { ' * 30 + 'y' + ' }' * 30 + '\\n'\n"
             "print(len([d for d in k.lint_code('x = 1\\n' + deep) if d.code == 'I200']))\n")
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    # The rule still finds what it found: each level past the threshold.
    assert run.stdout.split()[0] == "0" and int(run.stdout.split()[1]) > 0


def brisel_with(*args, config="", stdin=None, tmp):
    path = tmp / "brisel.toml"
    path.write_text(config)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=str(path))
    return subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True, text=True,
                          env=env, timeout=60, input=stdin)


def test_command_line_options_and_the_lint_table(tmp_path):
    src = tmp_path / "p.brs"
    src.write_text("x = 1 \nx = 2\nf = (a) => {\n    return 1\n    a\n}\nprint(x == True, undefined_name)\n")

    def codes(*args, config=""):
        out = brisel_with("lint", *args, str(src), config=config, tmp=tmp_path)
        assert out.stderr == ""
        return out.returncode, [line.split("[")[1].split("]")[0] for line in out.stdout.splitlines()]
    # The control-flow lints are on from the command line; E200 only when selected.
    assert codes() == (1, ["W100", "W312", "W101", "W300", "I101"])
    assert codes("--no-ir") == (1, ["W100", "W101", "W300", "I101"])
    for args, expected in [
        (["--select", "W3"], (1, ["W312", "W300"])),
        (["--select=W101,i1"], (1, ["W101", "I101"])),
        (["--select", "I"], (0, ["I101"])),
        (["--select", "E"], (1, ["E200"])),
        (["--ignore", "W3,W1"], (0, ["I101"])),
        (["--select", "W", "--ignore", "W31", "--ignore", "W100"], (1, ["W101", "W300"])),
    ]:
        assert codes(*args) == expected, args
    # The [lint] table's disable list, codes or prefixes, joins --ignore.
    assert codes(config='[lint]\ndisable = ["W3", "I101", "W100"]\n') == (1, ["W101"])
    assert codes("--ignore", "W1", config='[lint]\ndisable = ["W3"]\n') == (0, ["I101"])
    out = brisel_with("lint", str(src), config="[lint\n", tmp=tmp_path)
    assert out.returncode == 2 and out.stderr.startswith("brisel: Invalid TOML in config file ")


def test_command_line_json_format(tmp_path):
    src = tmp_path / "p.brs"
    src.write_text("x = 1 \ny = (a) => { a }\n")
    out = brisel_with("lint", "--format", "json", "--ignore", "W100", str(src), tmp=tmp_path)
    assert out.returncode == 1
    assert json.loads(out.stdout) == [
        {"path": str(src), "line": 1, "column": 6, "end_line": None, "end_column": None, "severity": "warning",
         "code": "W101", "message": "Trailing whitespace", "suggestion": "x = 1"},
    ]
    src.write_text("x = 1\n")
    out = brisel_with("lint", "--format=json", str(src), "-", stdin="z = 2\n", tmp=tmp_path)
    assert (out.returncode, json.loads(out.stdout)) == (0, [])
