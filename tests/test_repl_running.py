"""Inputs running in the REPL as a user meets them, in a tmux pane (see
test_repl_session.py): results by kind, pragmas, errors with their carets,
captured output, Ctrl-C, exit codes and the debug, timing, load, context
and stats commands."""
import re

import pytest

from test_repl_session import DEV, PROMPT, Pane, line_before_exit, needs_tmux


@pytest.fixture
def repl(tmp_path):
    pane = Pane(tmp_path, f"'{DEV}' py -m brisel")
    pane.wait_text("Type /help for help, /exit to quit")
    yield pane
    pane.close()


def answer(repl, text):
    """Submits `text` and gives the rows the REPL printed for it."""
    repl.submit(text)
    echo = f"{PROMPT} {text}"
    screen = repl.wait_for(lambda s: echo in s and s.rstrip().endswith(PROMPT), history=True)
    shown = screen[screen.rindex(echo) + len(echo):].rstrip()
    return shown[:-len(PROMPT)].strip("\n")


@needs_tmux
def test_results_pragmas_and_errors(repl):
    cases = [
        ("x = 2", "2"),
        ("x * 3", "6"),
        ("_", "6"),
        ("0.1 + 0.2", "0.30000000000000004"),
        ("1e20", "1" + "0" * 20),
        ("3.0", "3.0"),
        ('"s" + "t"', "'st'"),
        ("10 ** 20 * 10", "1" + "0" * 21),
        ('pragma("JIT", True)', ""),
        # The first statement's effect stays when the second fails.
        ("x = 1; y = x / 0", "Error: ZeroDivisionError: division by zero"),
        ("x", "1"),
        ("nope + 1", "Error: NameError: name 'nope' is not defined"),
    ]
    for text, shown in cases:
        assert answer(repl, text) == shown, text
    known = "optimize, warning, inline, pure, cache, debug, tco, jit, nd_mode, nd_workers, nd_memoize, nd_batch_size"
    shown = answer(repl, 'pragma("fast", 1)').replace("\n", "")
    assert shown.endswith(f"Unknown pragma directive: 'fast'. Known: {known}")
    # A syntax error in the middle of three lines: all three, the caret under line 2.
    repl.submit("f = (a) => {")
    repl.submit("y = = 1")
    repl.submit("}")
    screen = repl.wait_text("Error:     3 |")
    assert ("Error: Syntax error at line 2, column 9\n"
            "Error:     1 | f = (a) => {\n"
            "Error:     2 |     y = = 1\n"
            "Error:       |         ^\n"
            "Error:     3 |     }\n") in screen


@needs_tmux
def test_broadcasts_run_through_the_context_registry(repl):
    cases = [
        ("[1, 2, 3].[* 2]", "[2, 4, 6]"),
        ("[1, 2, 3, 4].[if > 2]", "[3, 4]"),
        ("[1, 2, 3].[(x) => { x * x + 1 }]", "[2, 5, 10]"),
        ("[1, 2].[+]", "Error: ValueError: Binary operator '+' requires an operand"),
    ]
    for text, shown in cases:
        assert answer(repl, text) == shown, text


@needs_tmux
def test_output_is_caught_and_ctrl_c_stops_a_run(repl):
    assert answer(repl, 'print("a"); 7') == "a\n7"
    # More than a pipe holds: drained while the input runs.
    repl.submit('print("y" * 200000); "done"')
    repl.wait_text("'done'", timeout=30)
    # Bytes that are not UTF-8 keep the text around them.
    assert answer(repl, 'f = open(1, "wb", closefd=False); f.write(b"a\\xffb\\n"); f.flush()') == "a\ufffdb"
    repl.submit("i = 0; while True { i = i + 1 }")
    repl.wait_text(f"{PROMPT} i = 0; while True")
    # The quit and suspend keys do nothing to a running input; Ctrl-C stops it.
    repl.keys("C-\\")
    repl.keys("C-z")
    repl.keys("C-c")
    screen = repl.wait_text("Error: KeyboardInterrupt")
    assert answer(repl, "i > 0") == "True"


@needs_tmux
def test_exit_ends_the_session_with_its_code(repl):
    repl.submit("exit(3)")
    status, screen = repl.exit_status()
    assert status == 3
    assert line_before_exit(screen) != f"{PROMPT} exit(3)" and re.fullmatch(r"[a-z ]+\.", line_before_exit(screen))


@needs_tmux
def test_debug_time_load_context_and_stats(repl, tmp_path):
    assert answer(repl, "/context") == "No user variables defined"
    repl.submit("/debug")
    repl.wait_text("Debug mode: enabled (shows IR and bytecode)")
    listing = answer(repl, "x = 1")
    assert listing.startswith("=== IR (after semantic analysis) ===\nProgram(\n    [\n        Op {\n")
    assert "=== Bytecode ===\nStatement #1\nInstructions:\n    0: Instruction { op: LoadConst, arg: 0 }\n" in listing
    assert listing.endswith("Constants: 1 values\nNames: [\"x\"]")
    repl.submit("/debug")
    repl.wait_text("Debug mode: disabled")
    assert answer(repl, "x") == "Error: NameError: name 'x' is not defined"
    report = answer(repl, "/time 1 + 2")
    assert re.fullmatch(r"Benchmarking: 1 \+ 2\n=== Benchmark Results ===\nIterations:     10+\n"
                        r"Total time:     \S+\nAverage time:   \S+\nThroughput:     [\d.]+ ops/sec", report)
    program = tmp_path / "prog.brs"
    program.write_text('\n# a comment\nq = 5\nq * 2\nprint("hi")\n1 +\nnever = 1\n')
    shown = answer(repl, f"/load {program}")
    assert shown.startswith(f"Loading {program}...\n5\n10\nhi\nError: Line 6: Missing ")
    assert answer(repl, "/context") == "=== Context ===\n  q                int          5"
    assert answer(repl, "/context q") == "q: int = 5"
    assert answer(repl, "/stats") == ("=== Execution Statistics ===\nVariables defined: 1\n"
                                      "JIT enabled:       yes\nJIT threshold:     100")


@needs_tmux
def test_a_context_that_cannot_be_built_is_tried_again(repl):
    config = repl.home.parent / "default.toml"
    config.write_text("jit = [\n")
    assert answer(repl, "1 + 1").startswith("Error: Failed to initialize context: Invalid TOML in config file")
    config.write_text("jit = true\n")
    assert answer(repl, "1 + 1") == "2"
