"""The debugger: DebugSession over real programs on its own thread, the
pause callback's records, the command codes and parser, the console texts,
and run_debugger driven with scripted standard input in a child process."""
import gc
import os
import subprocess
import sys
import threading
import time

import pytest

import brisel
import brisel._kiln as kiln

PROGRAM = "x = 1\ny = 2\nx + y"


def session(source, *lines):
    s = kiln.DebugSession(source)
    for line in lines:
        s.add_breakpoint(line)
    s.start(brisel.Brisel())
    return s


def run_to_end(s, limit=20):
    """Continues the pause just delivered and every later one; the final
    event."""
    for _ in range(limit):
        s.send_command("c")
        event = s.wait_for_event(10)
        assert event is not None, "no event within the time-out"
        if event[0] != "paused":
            return event
    raise AssertionError("the program kept pausing")


# ---- DebugSession -------------------------------------------------------------

def test_pause_at_a_breakpoint_then_finish():
    s = session(PROGRAM, 2)
    assert s.state == "running"
    kind, (line, col, locals_repr, snippet, call_stack, start_byte, locals_py) = s.wait_for_event(10)
    assert (kind, line, col, start_byte) == ("paused", 2, 1, 6)
    assert s.state == "paused"
    assert (s.last_pause_line, s.last_pause_col, s.last_pause_start_byte) == (2, 1, 6)
    assert "y = 2" in snippet and "^" in snippet and s.last_pause_snippet == snippet
    assert call_stack == [] and s.last_pause_call_stack == []
    assert ("x", "1") in locals_repr and locals_py["x"] == 1
    assert s.get_last_pause_locals_py() == locals_py
    s.send_command("n")
    assert s.state == "paused"  # until the next event is delivered
    assert s.wait_for_event(10)[0] == "paused"
    assert run_to_end(s) == ("finished", 3)
    assert s.state == "finished"
    # The callback keeps the event channel open: nothing more comes.
    t0 = time.monotonic()
    assert s.wait_for_event(0.3) is None
    assert time.monotonic() - t0 >= 0.25
    # The last pause is kept across the end of the run.
    assert s.last_pause_line == 2


def test_a_session_never_started():
    s = kiln.DebugSession(PROGRAM)
    assert s.state == "idle"
    assert s.wait_for_event() is None and s.send_command("c") is None
    assert s.add_runtime_breakpoint(1) is None
    assert (s.get_vm(), s.get_sourcemap(), s.get_brisel_globals(), s.last_pause_line) == (None,) * 4


def test_no_breakpoints_runs_to_the_end_and_bad_lines_register_nothing():
    s = session(PROGRAM, 0, 99)
    assert s.wait_for_event(10) == ("finished", 3)
    assert isinstance(s.get_vm(), kiln.VM) and isinstance(s.get_sourcemap(), kiln.SourceMap)
    assert isinstance(s.get_brisel_globals(), dict)


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError),
                                             (1e300, ValueError), ("soon", TypeError)])
def test_unusable_timeouts_fail_and_leave_the_session_usable(timeout, error):
    s = session(PROGRAM, 3)
    with pytest.raises(error, match="timeout"):
        s.wait_for_event(timeout)
    assert s.state == "running"
    assert s.wait_for_event(10)[0] == "paused"
    s.send_command("c")
    assert s.wait_for_event(10) == ("finished", 3)


def test_a_raising_program_gives_an_error_event():
    s = session('x = 1\nraise ValueError("boom")')
    assert s.wait_for_event(10) == ("error", "ValueError: boom")
    assert s.state == "error"


def test_locals_sorted_by_name_bytes_and_the_indented_line_is_hit():
    source = "f = (b, a, B) => {\n    return a + b + B\n}\nf(1, 2, 3)"
    s = session(source, 2)
    kind, payload = s.wait_for_event(10)
    assert kind == "paused" and payload[0] == 2
    assert payload[2] == [("B", "3"), ("a", "2"), ("b", "1")]
    assert [name for name, _ in payload[4]] == ["f"]
    assert run_to_end(s) == ("finished", 6)


def test_a_local_whose_repr_raises_shows_the_error_and_the_run_goes_on():
    class Bad:
        def __repr__(self):
            raise RuntimeError("no repr")

    b = brisel.Brisel()
    b.context.globals["bad"] = Bad()
    s = kiln.DebugSession("y = bad\nz = 1\n7")
    s.add_breakpoint(2)
    s.start(b)
    kind, payload = s.wait_for_event(10)
    assert kind == "paused"
    assert dict(payload[2])["y"] == "<repr() failed: RuntimeError: no repr>"
    assert run_to_end(s) == ("finished", 7)


def test_action_words():
    # "Step" is no action word: it continues to the breakpoint on line 3;
    # "s" pauses after the very next instruction, on line 1 or 2.
    source = "x = 1\ny = 2\nz = 3\nx"
    s = session(source, 1, 3)
    assert s.wait_for_event(10)[1][0] == 1
    s.send_command("Step")
    assert s.wait_for_event(10)[1][0] == 3
    s.send_command("c")
    assert s.wait_for_event(10) == ("finished", 1)

    s = session(source, 1)
    assert s.wait_for_event(10)[1][0] == 1
    s.send_command("s")
    assert s.wait_for_event(10)[1][0] in (1, 2)
    assert run_to_end(s) == ("finished", 1)


def test_pauses_in_a_recursion_list_each_call_at_its_line():
    # Line 6 runs as each call returns into its caller, innermost first.
    src = "down = (n) => {\n  if n == 0 {\n    return 0\n  }\n  r = down(n - 1)\n  r + 1\n}\nx = down(3)\nx"
    s = session(src, 6)
    for depth in (3, 2, 1):
        kind, (line, col, _, _, call_stack, _, locals_py) = s.wait_for_event(10)
        assert (kind, line, locals_py) == ("paused", 6, {"n": 4 - depth, "r": 3 - depth})
        # Each call's line: the outermost's, then the recursive one's.
        assert [(name, src[:at].count("\n") + 1) for name, at in call_stack] == [("down", 8)] + [("down", 5)] * (depth - 1)
        s.send_command("c")
    assert s.wait_for_event(10) == ("finished", 3)


def test_step_over_runs_through_the_calls_it_makes():
    # From the module, over a call of g (whose line 2 is a breakpoint too):
    # no pause inside g. From inside g: its own next lines, then its caller's.
    src = "g = (x) => {\n  y = x + 1\n  y * 2\n}\na = 1\nb = g(a)\nc = b + 1\nd = g(c)\nd"
    s = session(src, 6)
    stops = []
    for _ in range(200):
        event = s.wait_for_event(10)
        if event[0] != "paused":
            break
        kind, (line, _, _, _, call_stack, _, _) = event
        stops.append((line, [name for name, _ in call_stack]))
        s.send_command("n")
    assert event == ("finished", 12)
    assert stops[0] == (6, []) and all(calls == [] for _, calls in stops)
    assert [line for line, _ in stops][-1] == 9 and 7 in [line for line, _ in stops]
    s = session(src, 2)
    lines = []
    for _ in range(200):
        event = s.wait_for_event(10)
        if event[0] != "paused":
            break
        kind, (line, _, _, _, call_stack, _, _) = event
        lines.append((line, len(call_stack)))
        s.send_command("n")
    # The steps leave g for the module, and the second call of g runs
    # through, its breakpoint line not consulted.
    assert lines[0] == (2, 1) and (3, 1) in lines and (8, 0) in lines
    back = next(i for i, (_, depth) in enumerate(lines) if depth == 0)
    assert all(depth == 0 for _, depth in lines[back:])


def test_runtime_breakpoints_while_paused():
    s = session("x = 1\nif x {\n    y = 2\n}\nz = 3\nx", 1)
    assert s.wait_for_event(10)[1][0] == 1
    s.add_runtime_breakpoint(3)
    s.send_command("c")
    assert s.wait_for_event(10)[1][0] == 3
    s.remove_runtime_breakpoint(5)
    assert run_to_end(s) == ("finished", 1)


def test_a_new_run_of_the_same_session():
    s = session(PROGRAM, 1)
    assert s.wait_for_event(10)[0] == "paused"
    s.start(brisel.Brisel())  # the paused run resumes by itself, unjoined
    assert s.state == "running"
    assert s.wait_for_event(10)[1][0] == 1
    assert run_to_end(s) == ("finished", 3)


def test_teardown_while_paused_releases_the_program():
    s = session("x = 1\ny = 2\nx + y", 1)
    assert s.wait_for_event(10)[0] == "paused"
    vm = s.get_vm()
    t0 = time.monotonic()
    del s
    gc.collect()
    assert time.monotonic() - t0 < 5
    assert vm is not None


def test_exit_with_a_program_paused_or_running():
    # A paused program does not hold up the exit, and a running one never
    # takes the interpreter lock back once the interpreter is leaving.
    script = ("import brisel, brisel._kiln as k\n"
              "s = k.DebugSession('x = 1\\nx')\n"
              "s.add_breakpoint(1)\n"
              "s.start(brisel.Brisel())\n"
              "assert s.wait_for_event(10)[0] == 'paused'\n"
              "t = k.DebugSession('x = 1\\nx')\n"
              "t.start(brisel.Brisel())\n"
              "import time; print(time.monotonic())\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # The exit takes less than the 5 s that running programs get.
    assert time.monotonic() - float(done.stdout) < 3


def test_arguments_and_threads():
    s = kiln.DebugSession(PROGRAM)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        s.add_breakpoint(2**32)
    with pytest.raises(TypeError):
        kiln.DebugSession(b"x")
    errors = []

    def other():
        try:
            s.wait_for_event(0)
        except BaseException as e:  # the panic exception is a BaseException
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 1 and not isinstance(errors[0], Exception)
    assert s.wait_for_event(0) is None


def test_the_callback_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        kiln.DebugCallback()


# ---- command codes and parser ---------------------------------------------------

def test_debug_command_values():
    C = kiln.DebugCommand
    assert C.Help == 12 and C.Help == C.Help and C.Help != C.Quit and int(C.Break) == 4
    assert repr(C.Break) == "DebugCommand.Break" and C.Break is C.Break
    assert (C.Help == "x") is False
    for op in ("__lt__", "__gt__"):
        with pytest.raises(TypeError):
            getattr(__import__("operator"), op[2:4])(C.Help, C.Quit)


def test_parsed_commands():
    p = kiln.parse_debug_command("  B   12  ")
    assert (p.kind, p.arg_int, p.arg_str) == (kiln.DebugCommand.Break, 12, "")
    assert repr(p) == "ParsedDebugCommand(Break, {})".format(12)
    assert repr(kiln.parse_debug_command("rb 4294967296")) == 'ParsedDebugCommand(Unknown, "rb 4294967296")'
    assert kiln.parse_debug_command("\u3000").kind == kiln.DebugCommand.Repeat
    p = kiln.parse_debug_command('p "q"')
    assert (p.kind, p.arg_str, repr(p)) == (kiln.DebugCommand.Print, '"q"', r'ParsedDebugCommand(Print, "\"q\"")')
    assert kiln.parse_debug_command.__text_signature__ == "(input)"


def test_texts_and_their_argument_errors():
    assert kiln.format_debug_header() == "Brisel Debugger\nType 'h' for help."
    assert kiln.format_debug_backtrace([]) == "  (at top level)"
    assert kiln.format_debug_vars(()) == "  (no local variables)"
    assert kiln.format_debug_vars(vars=[("x", "1")]) == "  x = 1"
    assert kiln.format_debug_pause(3, 5, "") == "\nStopped at line 3, col 5"
    assert kiln.format_debug_unknown_command("foo") == "Unknown command: foo. Type 'h' for help."
    assert len(kiln.format_debug_help().split("\n")) == 18
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        kiln.format_debug_vars("ab")
    with pytest.raises(TypeError, match="expected tuple of length 2, but got tuple of length 3"):
        kiln.format_debug_backtrace([("f", 1, 2)])
    with pytest.raises(TypeError):
        kiln.format_debug_vars([["x", "1"]])
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        kiln.format_debug_backtrace([("f", -1)])
    with pytest.raises(OverflowError):
        kiln.format_debug_pause(2**32, 1, "")


# ---- the console ----------------------------------------------------------------

def console(source, breakpoints, stdin, **options):
    """run_debugger in a child process: (exit code, stdout, stderr)."""
    script = ("import sys, brisel._kiln as k\n"
              "src, bps, opts = eval(sys.argv[1])\n"
              "sys.exit(k.run_debugger(src, bps, **opts))\n")
    done = subprocess.run([sys.executable, "-c", script, repr((source, breakpoints, options))],
                          input=stdin, capture_output=True, text=True, timeout=60, env=os.environ.copy())
    return done.returncode, done.stdout, done.stderr


def test_console_without_breakpoints():
    code, out, err = console(PROGRAM, [], "")
    assert code == 0
    assert err == "Brisel Debugger\nType 'h' for help.\n\nExecution finished. Result: 3\n"
    assert out == ""


def test_console_error_and_end_of_input_continuing_every_pause():
    code, _, err = console('x = 1\nraise ValueError("boom")', [], "")
    assert code == 1 and err.endswith("\n\nExecution error: ValueError: boom\n")
    code, _, err = console(PROGRAM, [1, 2], "")
    assert code == 0
    assert err.count("(brisel-dbg:") == 2 and "(brisel-dbg:2) > \n" in err
    assert err.endswith("Execution finished. Result: 3\n")


def test_console_program_broadcasts_on_its_own_thread():
    # The program runs on the debugger's thread, the pause commands on the
    # console's: each reaches a registry that serves it.
    source = "xs = [1, 2, 3]\nys = xs.[* 2]\nys + xs.[(v) => { v + 10 }]"
    code, _, err = console(source, [2], "p xs.[+ 1]\nc\n")
    assert "  = [2, 3, 4]" in err
    assert code == 0 and err.endswith("Execution finished. Result: [2, 4, 6, 11, 12, 13]\n"), err


def test_console_commands_at_a_pause():
    source = "x = 100\ng = 10\nf = (x) => {\n    y = x * 2\n    return y\n}\nf(5)\ng"
    stdin = "v\nbt\np x + g\nb 0\nb 99\nb 8\nfoo\nl\nh\nc\nc\n"
    code, _, err = console(source, [4], stdin, filename="prog.brs")
    assert code == 0
    assert "Stopped at line 4, col 9" in err  # the first instruction of the indented line
    assert "  x = 5" in err
    assert "  #0 f at line 7" in err
    assert "  = 15" in err  # the local x, not the global
    assert "Breakpoint set at line 0" not in err and "Breakpoint set at line 99" not in err
    assert "Breakpoint set at line 8" in err
    assert "Unknown command: foo. Type 'h' for help." in err
    assert "  (empty)       - Repeat last action" in err
    assert "Stopped at line 8, col 1" in err
    assert err.endswith("Execution finished. Result: 10\n")


def test_console_repl_mode():
    stdin = "repl\nrepl\nx + 1\nnothing = None\nb = 5\nb\ng = (q) => {\n  q * 3\n}\ng(b)\n/exit\nq\n"
    code, _, err = console("x = 41\ny = 1\nx", [2], stdin)
    assert code == 0
    assert "Entering REPL (type /exit or empty line to return to debugger)" in err
    assert "Already in REPL mode." in err
    assert "  42\n" in err
    assert "  5\n" in err  # "b = 5" is code, not a breakpoint command
    assert "... " in err and "  15\n" in err  # continued input; state kept between inputs
    assert "Leaving REPL, back to debugger." in err
    assert "Aborting." in err


def test_console_quit_and_empty_line_repeats():
    code, _, err = console(PROGRAM, [1], "\n\nq\n")
    assert code == 0 and err.count("Stopped at line") == 3 and err.rstrip().endswith("Aborting.")


def test_console_arguments():
    with pytest.raises(TypeError):
        kiln.run_debugger(PROGRAM, [], verbose=1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        kiln.run_debugger(PROGRAM, "12")
    with pytest.raises(OverflowError):
        kiln.run_debugger(PROGRAM, [-1])


def test_command_line_debug_subcommand(tmp_path):
    path = tmp_path / "p.brs"
    path.write_text("x = 2\nx * 3\n")
    done = subprocess.run([sys.executable, "-m", "brisel", "debug", str(path)], input="",
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "Execution finished. Result: 6" in done.stderr


def test_ctrl_c_at_the_prompt_ends_the_console(tmp_path):
    # SIGINT reaches the main thread (the program's thread blocks it), whose
    # interrupted read runs Python's handler: KeyboardInterrupt, exit 130.
    path = tmp_path / "p.brs"
    path.write_text("x = 1\nbreakpoint()\nx\n")
    child = subprocess.Popen([sys.executable, "-m", "brisel", "debug", str(path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = ""
        while "(brisel-dbg:1) > " not in seen:  # the pause before the first line
            seen += child.stderr.read(1)
            assert seen, "the console ended early"
        child.send_signal(__import__("signal").SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130 and "KeyboardInterrupt" in err


def debug_command(*args, stdin="", cwd=None):
    done = subprocess.run([sys.executable, "-m", "brisel", "debug", *args], input=stdin, capture_output=True,
                          text=True, timeout=60, cwd=cwd, start_new_session=True,
                          env=dict(os.environ, BRISEL_CONFIG=os.devnull))
    return done.returncode, done.stdout, done.stderr


def test_command_line_debug_stops_before_the_first_line_without_breakpoints(tmp_path):
    path = tmp_path / "p.brs"
    path.write_text("# setup\n\nx = 2\nprint(import(\"sys\").argv)\nx * 3\n")
    code, out, err = debug_command(str(path), "a", "-b", stdin="v\nn\nc\n")
    assert (code, out) == (0, f"['{path}', 'a', '-b']\n")
    assert err.count("(brisel-dbg:") == 3 and "\nStopped at line 3, col 1\n" in err
    assert err.endswith("Execution finished. Result: 6\n")
    # With breakpoints the run goes to the first of them.
    code, _, err = debug_command("-b", "5", "-b", "4", str(path), stdin="bt\nc\nc\n")
    assert code == 0 and "Stopped at line 3" not in err
    assert err.index("Stopped at line 4, col 1") < err.index("Stopped at line 5, col 1")
    assert err.count("(brisel-dbg:") == 3 and "  (at top level)" in err


def test_command_line_debug_of_code_and_of_standard_input():
    code, _, err = debug_command("-b", "2", "-c", "y = 4\ny + 1", stdin="p y\nc\n")
    assert code == 0 and "(brisel-dbg:2) >   = 4\n" in err
    assert err.endswith("Execution finished. Result: 5\n")
    # The program from standard input: the console's input is the terminal,
    # and without one every pause goes on as after 'c'.
    code, out, err = debug_command("-", "z", stdin='print(import("sys").argv)\n1 / 0\n')
    assert (code, out) == (1, "['-', 'z']\n")
    assert "(brisel-dbg:1) > \n" in err and err.endswith("Execution error: ZeroDivisionError: division by zero\n")
    code, _, err = debug_command("-c", "x = (")
    assert code == 1 and err.startswith("brisel: ")
