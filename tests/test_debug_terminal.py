"""The debugger console in a real terminal: `python -m brisel debug FILE`
runs in a tmux pane, driven with send-keys and read back with
capture-pane: the pause before the first line, continue to the program's
breakpoint(), a breakpoint set there, continue to it, print a local,
backtrace, step, continue to the end."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import uuid

import pytest

TMUX = shutil.which("tmux")
pytestmark = pytest.mark.skipif(TMUX is None, reason="no tmux binary: the terminal test needs a real terminal")

PROGRAM = """f = (a) => {
    b = a * 2
    return b
}
breakpoint()
r = f(21)
r
"""

# What the child needs of this process's environment: the staged modules
# and, on the sanitizer build, the preloaded runtimes.
PASSED_ENV = ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "BRISEL_NATIVE_DIR")


class Pane:
    def __init__(self, command, cols=100, rows=40):
        self.socket = f"brisel-debug-{uuid.uuid4().hex[:12]}"
        env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in PASSED_ENV if k in os.environ)
        script = f"env {env} {command}; echo \"exit=$?\"; sleep 600"
        self.tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), "sh", "-c", script)

    def tmux(self, *args):
        done = subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, f"tmux {' '.join(args)}: {done.stderr}"
        return done.stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-S", "-200", "-t", "t")

    def wait_for(self, text, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if screen.count(text) >= count:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"the screen never showed {text!r} {count} times:\n{screen}")
            time.sleep(0.05)

    def type(self, line):
        self.tmux("send-keys", "-t", "t", "-l", line)
        self.tmux("send-keys", "-t", "t", "Enter")

    def close(self):
        subprocess.run([TMUX, "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def pane(tmp_path):
    path = tmp_path / "prog.brs"
    path.write_text(PROGRAM)
    p = Pane(f"{shlex.quote(sys.executable)} -m brisel debug {shlex.quote(str(path))}")
    yield p
    p.close()


def test_break_step_print_backtrace_continue(pane):
    screen = pane.wait_for("(brisel-dbg:1) >")
    assert "Brisel Debugger" in screen and "Stopped at line 1, col 5" in screen  # the lambda, first to run
    pane.type("c")
    screen = pane.wait_for("(brisel-dbg:5) >")
    assert "Stopped at line 5, col 1" in screen
    pane.type("b 2")
    pane.wait_for("Breakpoint set at line 2")
    pane.type("c")
    screen = pane.wait_for("(brisel-dbg:2) >")
    assert "Stopped at line 2, col 9" in screen
    pane.type("p a")
    pane.wait_for("  = 21")
    pane.type("bt")
    pane.wait_for("  #0 f at line 6")
    pane.type("s")
    pane.wait_for("Stopped at line", count=4)
    pane.type("c")
    screen = pane.wait_for("exit=")
    assert "Execution finished. Result: 42" in screen
    assert re.search(r"exit=0\b", screen)
