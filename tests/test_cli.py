import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


CONFIG_VARIABLES = ("BRISEL_CACHE", "BRISEL_OPTIMIZE", "BRISEL_EXECUTOR", "BRISEL_THEME", "NO_COLOR",
                    "BRISEL_FORMAT_INDENT_SIZE", "BRISEL_FORMAT_LINE_LENGTH")


def brisel(*args, **variables):
    """The command line with no configuration from outside: an empty config
    file unless BRISEL_CONFIG is given, and only the given variables."""
    env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARIABLES}
    env.update(PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    env.update(variables)
    # A session of its own: without arguments the command starts the REPL,
    # which must not take over the terminal the tests run in.
    return subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True,
                          text=True, env=env, timeout=60, stdin=subprocess.DEVNULL, start_new_session=True)


def test_version():
    out = brisel("--version")
    assert out.returncode == 0 and out.stdout.strip() == "brisel 0.1.2"


def test_missing_file_and_usage(tmp_path):
    out = brisel("run", str(tmp_path / "nope.brs"))
    assert out.returncode == 1 and "cannot read" in out.stderr
    assert brisel("bogus").returncode == 2
    # No arguments start the REPL, which needs a terminal.
    out = brisel()
    assert out.returncode == 1 and "Failed to enable raw mode" in out.stderr


def test_failing_program_reports_on_stderr_and_exits_1(tmp_path):
    src = tmp_path / "bad.brs"
    src.write_text("x = (1 +\n")
    out = brisel("run", str(src))
    assert out.returncode == 1 and out.stdout == "" and out.stderr.strip()


# Chains of one operator 100,000 long, which the parser takes without
# nesting: each is one tree level an operator, and every pass after the
# parse descends it. None may crash the run.
LONG_CHAINS = {
    "sum": "a = 1\na = a" + " + 1" * 100000,
    "and": "a = True\nb = a" + " and a" * 100000,
    "comparison": "b = 1" + " < 2" * 100000,
    "coalesce": "x = None" + " ?? None" * 100000,
    "methods": 's = "x"' + ".strip()" * 100000,
    "items": "a = [1]\nx = a" + "[0]" * 100000,
    "calls": "f = () => { f }\nx = f" + "()" * 100000,
}


@pytest.mark.parametrize("shape", sorted(LONG_CHAINS))
@pytest.mark.parametrize("executor", ["vm", "ast"])
def test_a_chain_too_deep_for_the_passes_is_an_error_not_a_crash(tmp_path, shape, executor):
    src = tmp_path / "chain.brs"
    src.write_text(LONG_CHAINS[shape] + "\n")
    out = brisel("run", "-x", executor, str(src))
    assert (out.returncode, out.stdout, out.stderr) == (1, "", "expression nested too deeply\n")


@pytest.mark.parametrize("source", [
    LONG_CHAINS["sum"], "x = " + "- " * 100000 + "1",
    "x = 1\n" + "if x { " * 20000 + "1" + " }" * 20000, "x = " + "[" * 50000 + "]" * 50000,
], ids=["sum", "negations", "ifs", "lists"])
def test_lint_reports_a_tree_too_deep_to_walk(tmp_path, source):
    src = tmp_path / "deep.brs"
    src.write_text(source + "\n")
    out = brisel("lint", str(src))
    assert out.returncode == 1 and out.stdout.count("\n") == 1
    assert "error [E100]: expression nested too deeply at line " in out.stdout


@pytest.mark.parametrize("executor", ["vm", "ast"])
def test_a_chain_within_the_bound_runs(tmp_path, executor):
    src = tmp_path / "chain.brs"
    src.write_text("a = 1\na = a" + " + 1" * 1990 + "\nprint(a)\n")
    out = brisel("run", "-x", executor, str(src))
    assert (out.returncode, out.stdout, out.stderr) == (0, "1991\n", "")


def test_program_output_and_run_time_failure(tmp_path):
    ok = tmp_path / "ok.brs"
    ok.write_text('print("hello", 1 + 2)\nprint(f"{2 * 3}")\n')
    out = brisel("run", str(ok))
    assert (out.returncode, out.stdout, out.stderr) == (0, "hello 3\n6\n", "")
    bad = tmp_path / "bad.brs"
    bad.write_text("print(1)\nmissing\n")
    out = brisel("run", str(bad))
    assert out.returncode == 1 and out.stdout == "1\n"
    assert out.stderr.startswith("NameError: name 'missing' is not defined\n")


def test_uncaught_error_prints_the_calls_above_the_snippet(tmp_path):
    src = tmp_path / "calls.brs"
    src.write_text("last = (x) => {\n  x / 0 }\nouter = (n) => { [last(n)] }\n"
                   "down = (n) => { if n == 0 { return 0 }\n 1 + down(n - 1) }\n"
                   "pick = (k) => { if k == 1 { [outer(1)] } else { [down(10 ** 9)] } }\n")
    (tmp_path / "one.brs").write_text(src.read_text() + "pick(1)\n")
    out = brisel("run", str(tmp_path / "one.brs"))
    path = tmp_path / "one.brs"
    assert out.returncode == 1
    # Each frame shows the line of the call it made, the innermost the error's.
    assert out.stderr.startswith(
        "Traceback (most recent call last):\n"
        f'  File "{path}", line 7, in <module>\n  File "{path}", line 6, in pick\n'
        f'  File "{path}", line 3, in outer\n  File "{path}", line 2, in last\n'
        "ZeroDivisionError: division by zero\n  2 |   x / 0 }\n")
    # Runaway recursion: the repeated call is cut short.
    deep = tmp_path / "deep.brs"
    deep.write_text(src.read_text() + "pick(2)\n")
    lines = brisel("run", str(deep)).stderr.splitlines()
    cut = next(i for i, line in enumerate(lines) if line.startswith("  [Previous line repeated "))
    assert int(lines[cut].split()[3]) > 100000
    assert lines[1:3] == [f'  File "{deep}", line 7, in <module>', f'  File "{deep}", line 6, in pick']
    assert lines[cut - 3:cut] == [f'  File "{deep}", line 5, in down'] * 3 and cut == 6
    assert lines[cut + 1] == "RecursionError: maximum recursion depth exceeded"
    # Frames entered by a method call, an operator and an initialiser.
    methods = tmp_path / "methods.brs"
    methods.write_text("struct P { x\n  init(self) => {\n    self.x = self.x / 0 } }\n"
                       "struct Q { v\n  op +(self, o) => {\n    P(o) }\n  go(self) => {\n    self + self } }\n"
                       "mk = () => {\n  Q(2).go() }\nmk()\n")
    assert brisel("run", str(methods)).stderr.startswith(
        "Traceback (most recent call last):\n"
        + "".join(f'  File "{methods}", line {n}, in {name}\n'
                  for n, name in [(11, "<module>"), (10, "mk"), (8, "go"), (6, "op_add"), (3, "init")]))
    # A tail call takes the place of its caller: the callee is shown where
    # the caller was called from (a method call is not a tail call).
    tail = tmp_path / "tail.brs"
    tail.write_text("struct P { x\n  f(self, n) => { g(n) } }\ng = (n) => {\n  10 / n }\n"
                    "h = (p) => {\n  p.f(0) }\nk = () => { h(P(1)) }\nk() + 1\n")
    assert brisel("run", str(tail)).stderr.startswith(
        "Traceback (most recent call last):\n"
        + "".join(f'  File "{tail}", line {n}, in {name}\n'
                  for n, name in [(8, "<module>"), (6, "h"), (4, "g")]) + "ZeroDivisionError")
    # A failure in a function that Python code called back (a sort key, two
    # deep) is shown where it happened, below the calls through Python, with
    # one RuntimeError prefix.
    back = tmp_path / "back.brs"
    back.write_text("struct Box { items\n  keep(self) => {\n    w = (v) => { if v == w { 1 } else { v // 0 } }\n"
                    "    self.items.append(w)\n    sorted([3], key=w) } }\nrun = (b) => {\n  [b.keep()] }\n"
                    "outer = (b) => { sorted([1], key=(x) => { run(b) }) }\nouter(Box([]))\n")
    assert brisel("run", str(back)).stderr == (
        "Traceback (most recent call last):\n"
        + "".join(f'  File "{back}", line {n}, in {name}\n'
                  for n, name in [(9, "<module>"), (8, "outer"), (7, "run"), (5, "keep"), (3, "w")])
        + "RuntimeError: ZeroDivisionError: integer division or modulo by zero\n"
        "  3 |     w = (v) => { if v == w { 1 } else { v // 0 } }\n"
        "    |                                         ^\n")
    # An error outside any function has no call to show.
    (tmp_path / "top.brs").write_text("1 / 0\n")
    assert brisel("run", str(tmp_path / "top.brs")).stderr.startswith("ZeroDivisionError")
    # A failure while an f-string formats is shown on the f-string's line.
    (tmp_path / "spec.brs").write_text('n = 5\nf"{1:{n}}"\n')
    assert brisel("run", str(tmp_path / "spec.brs")).stderr == (
        "ValueError: Invalid format specifier '{n' for object of type 'int'\n  2 | f\"{1:{n}}\"\n    | ^\n")


def test_ctrl_c_ends_run_with_130(tmp_path):
    src = tmp_path / "spin.brs"
    src.write_text('print("started")\nwhile True { }\n')
    env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARIABLES}
    env.update(PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    p = subprocess.Popen([sys.executable, "-m", "brisel", "run", str(src)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    assert p.stdout.readline() == "started\n"
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=10)
    assert p.returncode == 130 and err == "KeyboardInterrupt\n"


def test_run_takes_the_command_line_layer(tmp_path):
    src = tmp_path / "p.brs"
    src.write_text("print(1 + 2)\n")
    out = brisel("run", "-o", "jit", "-o", "tco:off", "-o", "level:0", "--no-color", "-x", "VM", str(src))
    assert (out.returncode, out.stdout, out.stderr) == (0, "3\n", "")
    out = brisel("run", "-o", "level:9", str(src))
    assert out.returncode == 2 and out.stderr == "brisel: Optimization level must be 0-3, got 9\n"
    out = brisel("run", "-x", "AST", str(src))
    assert (out.returncode, out.stdout, out.stderr) == (0, "3\n", "")
    out = brisel("run", "-x", "jvm", str(src))
    assert out.returncode == 2 and "unknown executor 'jvm' (from -x)" in out.stderr
    assert brisel("run", "--fast", str(src)).returncode == 2


def test_run_reads_the_file_and_environment_layers(tmp_path):
    src = tmp_path / "p.brs"
    # The executors tell an unbound name apart by their error texts.
    src.write_text("print(1)\nmissing\n")
    config = tmp_path / "brisel.toml"
    config.write_text('[optimize]\nexecutor = "ast"\n')
    out = brisel("run", str(src), BRISEL_CONFIG=str(config))
    assert (out.returncode, out.stdout, out.stderr) == (1, "1\n", "BriselNameError: missing\n")
    # the command line beats the file, the environment beats the file
    out = brisel("run", "-x", "vm", str(src), BRISEL_CONFIG=str(config))
    assert out.stdout == "1\n" and "NameError: name 'missing' is not defined" in out.stderr
    out = brisel("run", str(src), BRISEL_CONFIG=str(config), BRISEL_EXECUTOR="vm")
    assert "NameError: name 'missing'" in out.stderr
    config.write_text('[optimize]\nexecutor = "jvm"\n')
    out = brisel("run", str(src), BRISEL_CONFIG=str(config))
    assert out.returncode == 2 and f"unknown executor 'jvm' (from {config})" in out.stderr
    config.write_text("[repl\n")
    out = brisel("run", str(src), BRISEL_CONFIG=str(config))
    assert out.returncode == 2 and out.stderr.startswith(f"brisel: Invalid TOML in config file {config}: ")


def test_fmt_and_lint_use_the_configuration(tmp_path):
    src = tmp_path / "a.brs"
    src.write_text("alpha + beta + gamma\n")
    config = tmp_path / "brisel.toml"
    config.write_text("[format]\nindent_size = 2\nline_length = 16\n[lint]\ndisable = [\"W101\"]\n")
    out = brisel("fmt", str(src), BRISEL_CONFIG=str(config))
    assert (out.returncode, out.stdout) == (0, "alpha + beta +\n  gamma\n")
    messy = tmp_path / "m.brs"
    messy.write_text("x = 1 \n")
    assert "[W101]" in brisel("lint", str(messy)).stdout
    out = brisel("lint", str(messy), BRISEL_CONFIG=str(config))
    assert "[W101]" not in out.stdout
    config.write_text('[format]\nindent_size = "two"\n')
    out = brisel("fmt", str(src), BRISEL_CONFIG=str(config))
    assert out.returncode == 2 and "unusable format setting" in out.stderr


def test_a_programs_objects_are_still_finalized_at_exit(tmp_path):
    """What the start-up made is kept out of the cycle collector's sight;
    what a program makes is still collected, a cycle of it at exit too."""
    (tmp_path / "noted.py").write_text(
        "class Noted:\n"
        "    def __init__(self, name):\n        self.name = name\n        self.me = self\n"
        "    def __del__(self):\n        print('finalized', self.name, flush=True)\n")
    src = tmp_path / "p.brs"
    src.write_text('h = import("noted")\na = h.Noted("cycle")\na = None\nb = h.Noted("global")\n'
                   'print("end")\n')
    out = brisel("run", str(src))
    assert (out.returncode, out.stdout, out.stderr) == (0, "end\nfinalized cycle\nfinalized global\n", "")


def test_what_follows_the_program_is_its_argv(tmp_path):
    src = tmp_path / "args.brs"
    src.write_text('print(import("sys").argv)\n')
    show = 'print(import("sys").argv)'
    for args, stdin, expected in [
        (["run", str(src)], None, [str(src)]),
        (["run", str(src), "a", "-x", "--no-color", "--"], None, [str(src), "a", "-x", "--no-color", "--"]),
        (["run", "-x", "ast", str(src), "b"], None, [str(src), "b"]),
        (["run", "--", str(src), "-c"], None, [str(src), "-c"]),
        (["run", "-c", show, "1", "2"], None, ["-c", "1", "2"]),
        (["run", "-o", "jit", "-c", show, "-o"], None, ["-c", "-o"]),
        (["run", "-", "q"], show, ["-", "q"]),
        (["run", "-x", "ast", "-"], show, ["-"]),
    ]:
        out = subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True, text=True,
                             input=stdin or "", timeout=60,
                             env=dict(os.environ, PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull))
        assert (out.returncode, out.stdout, out.stderr) == (0, f"{expected}\n", ""), args


def test_code_and_standard_input_keep_the_exit_status_and_error_output(tmp_path):
    out = brisel("run", "-c", 'print("x")\nimport("sys").exit(3)')
    assert (out.returncode, out.stdout) == (3, "x\n")
    out = brisel("run", "-c", "f = () => { 1 / 0 }\nf()")
    assert out.returncode == 1 and out.stderr.startswith(
        'Traceback (most recent call last):\n  File "<string>", line 2, in <module>\n')
    assert "ZeroDivisionError" in out.stderr
    # No file behind the program: a relative import has no directory to look in.
    out = brisel("run", "-c", 'import(".helper")')
    assert out.returncode == 1 and "relative import '.helper' requires source file context" in out.stderr


@pytest.mark.parametrize("command", [[], ["run"], ["repl"], ["fmt"], ["lint"], ["debug"], ["worker"]])
def test_help_of_the_command_and_of_every_subcommand(command):
    for flag in ("--help", "-h"):
        out = brisel(*command, flag)
        assert (out.returncode, out.stderr) == (0, ""), (command, flag)
        usage = "usage: python -m brisel " + (command[0] if command and command != ["repl"] else "")
        assert out.stdout.startswith(usage) and out.stdout.endswith("\n") and not out.stdout.endswith("\n\n")
        # A line per option.
        assert "  -h, --help" in out.stdout
    assert all(f"\n  {name} " in brisel("--help").stdout for name in ("run", "repl", "fmt", "lint", "debug"))


@pytest.mark.parametrize("args, message, where", [
    (["bogus"], "brisel: unknown command 'bogus'", "python -m brisel --help"),
    (["--bogus"], "brisel: unknown option '--bogus'", "python -m brisel --help"),
    (["run", "--fast", "p.brs"], "brisel run: unknown option '--fast'", "python -m brisel run --help"),
    (["run", "-o"], "brisel run: option -o needs an argument", "python -m brisel run --help"),
    (["run"], "brisel run: no program given (FILE, - or -c CODE)", "python -m brisel run --help"),
    (["run", "-c"], "brisel run: option -c needs an argument", "python -m brisel run --help"),
    (["fmt", "--fast", "p.brs"], "brisel fmt: unknown option '--fast'", "python -m brisel fmt --help"),
    (["fmt"], "brisel fmt: no file given", "python -m brisel fmt --help"),
    (["fmt", "--write", "--check", "p.brs"], "brisel fmt: --write and --check do not go together",
     "python -m brisel fmt --help"),
    (["lint", "-q", "p.brs"], "brisel lint: unknown option '-q'", "python -m brisel lint --help"),
    (["lint", "--format", "xml", "p.brs"], "brisel lint: unknown format 'xml' (text or json)",
     "python -m brisel lint --help"),
    (["lint", "--select"], "brisel lint: option --select needs an argument", "python -m brisel lint --help"),
    (["debug", "-b", "two", "p.brs"], "brisel debug: -b needs a line number, got 'two'",
     "python -m brisel debug --help"),
    (["debug", "--step", "p.brs"], "brisel debug: unknown option '--step'", "python -m brisel debug --help"),
    (["repl", "x"], "brisel repl: unknown argument 'x'", "python -m brisel repl --help"),
    (["worker", "--fast"], "brisel worker: unknown argument '--fast'", "python -m brisel worker --help"),
])
def test_unknown_commands_and_options_name_themselves(args, message, where):
    out = brisel(*args)
    assert (out.returncode, out.stdout) == (2, "")
    assert out.stderr == f"{message}\nTry '{where}' for more information.\n"


def test_a_reader_that_goes_away_ends_the_tool_quietly(tmp_path):
    # Many findings, read up to the first line only (as `lint FILE | head -1`):
    # the command ends with status 1 and no traceback on standard error.
    program = tmp_path / "many.brs"
    program.write_text("x = 1   \n" * 20000)
    env = {k: v for k, v in os.environ.items() if k not in CONFIG_VARIABLES}
    env.update(PYTHONPATH=str(ROOT / "python"), BRISEL_CONFIG=os.devnull)
    proc = subprocess.Popen([sys.executable, "-m", "brisel", "lint", str(program)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 1
    assert first.startswith(str(program).encode() + b":1:")
    assert err == b""
