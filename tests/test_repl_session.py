"""The REPL and the settings program as a user meets them: `python -m brisel`
and `_repl.run_config_editor` run in a tmux pane, driven with send-keys and
read back with capture-pane. Each pane has its own home, state and
configuration directories."""
import os
import re
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DEV = ROOT / "dev"
TMUX = shutil.which("tmux")
PROMPT = "\u25b8"
CONTINUATION = "\u25b9"

needs_tmux = pytest.mark.skipif(TMUX is None, reason="no tmux binary: the session tests need a real terminal")


class Pane:
    """A tmux server of its own running `command` in one pane, then printing
    its exit status."""

    def __init__(self, tmp_path, command, env=None, cols=100, rows=30):
        self.socket = f"brisel-repl-{uuid.uuid4().hex[:12]}"
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        variables = {
            "HOME": self.home,
            "XDG_STATE_HOME": tmp_path / "state",
            "XDG_CONFIG_HOME": tmp_path / "config",
            "BRISEL_CONFIG": tmp_path / "default.toml",
            "TERM": "xterm-256color",
            **(env or {}),
        }
        exports = " ".join(f"{k}='{v}'" for k, v in variables.items())
        script = f"cd '{tmp_path}'; env {exports} {command}; echo \"exit=$?\"; sleep 600"
        self.tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), "sh", "-c", script)
        self.tmux("set-option", "-g", "window-size", "manual")

    def tmux(self, *args):
        done = subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, f"tmux {' '.join(args)}: {done.stderr}"
        return done.stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def submit(self, text):
        self.type(text)
        self.keys("Enter")

    def screen(self, history=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-S", "-200"] if history else []))

    def cursor(self):
        x, y = self.tmux("display", "-p", "-t", "t", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def wait_for(self, test, timeout=20.0, history=False):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen(history)
            if test(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"the screen never showed what was expected:\n{screen}")
            time.sleep(0.05)

    def wait_text(self, text, **kw):
        return self.wait_for(lambda s: text in s, **kw)

    def exit_status(self):
        screen = self.wait_for(lambda s: re.search(r"exit=\d+", s), history=True)
        return int(re.search(r"exit=(\d+)", screen).group(1)), screen

    def close(self):
        subprocess.run([TMUX, "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def repl(tmp_path):
    pane = Pane(tmp_path, f"'{DEV}' py -m brisel")
    pane.wait_text("Type /help for help, /exit to quit")
    yield pane
    pane.close()


def line_before_exit(screen):
    rows = [r for r in screen.rstrip("\n").split("\n") if r.strip()]
    at = next(i for i, r in enumerate(rows) if r.startswith("exit="))
    return rows[at - 1]


@needs_tmux
def test_banner_commands_code_and_ctrl_d(repl):
    rows = repl.screen().split("\n")
    assert rows[:2] == ["Brisel REPL v0.1.2", "Type /help for help, /exit to quit"]
    repl.submit("/HELP")
    screen = repl.wait_text("Type /help for available commands")
    assert "Error: Unknown command: /HELP" in screen
    repl.submit("/config get nope")
    repl.wait_text("Error: Unknown config key: nope")
    repl.submit('print("out")')
    repl.submit("x = 20 + 1")
    repl.submit("x * 2")
    screen = repl.wait_for(lambda s: "\n42\n" in s)
    # What the input printed stands above its echo's successor, not on the input row.
    assert f'{PROMPT} print("out")\nout\n{PROMPT} x = 20 + 1' in screen
    repl.submit("/context")
    screen = repl.wait_text("=== Context ===")
    assert re.search(r"^  x +int +21$", screen, re.M)
    repl.keys("C-d")
    status, screen = repl.exit_status()
    assert status == 0
    # The closing quip: one short sentence of its own.
    assert re.fullmatch(r"[a-z -]+\.", line_before_exit(screen))


@needs_tmux
def test_ctrl_c_clears_the_input_then_exits_with_130(repl):
    repl.type("x = 1")
    repl.wait_text(PROMPT + " x = 1")
    repl.keys("C-c")
    # "^C" shows before the fresh prompt is drawn: wait for both.
    screen = repl.wait_for(lambda s: "^C" in s and s.rstrip().endswith(PROMPT))
    assert screen.rstrip().endswith(PROMPT)
    repl.keys("C-c")
    status, screen = repl.exit_status()
    assert status == 130
    assert re.fullmatch(r"[a-z -]+\.", line_before_exit(screen))


@needs_tmux
def test_enter_continues_with_the_open_braces_indent(repl):
    repl.submit("f = (x) => {")
    repl.wait_text(CONTINUATION)
    _, top = repl.cursor()
    assert repl.cursor() == (2 + 4, top)
    repl.submit("x + 1")
    repl.submit("}")
    repl.submit("f(41)")
    screen = repl.wait_for(lambda s: "\n42\n" in s)
    # The echo: further lines behind two blanks, then their own indent.
    assert "\n      x + 1\n" in screen
    repl.submit("y = 1 +")
    repl.wait_for(lambda s: s.rstrip().endswith(CONTINUATION))
    assert repl.cursor()[0] == 2


@needs_tmux
def test_history_shows_the_last_twenty_of_twenty_five(repl):
    for i in range(1, 25):
        repl.submit(f"v{i} = {i}")
    repl.wait_text(f"{PROMPT} v24 = 24")
    repl.submit("/history")
    screen = repl.wait_text("Total: 25 entries", history=True)
    listing = screen[screen.rindex("=== Command History ==="):]
    numbers = [int(n) for n in re.findall(r"^ +(\d+): ", listing, re.M)]
    assert numbers == list(range(6, 26))
    assert "   25: /history" in listing and "    6: v6 = 6" in listing


@needs_tmux
def test_config_panel_opens_and_closes(repl):
    repl.submit("/config")
    screen = repl.wait_text("execution")
    assert "executor" in screen and "Esc close" in screen
    repl.keys("Escape")
    repl.wait_for(lambda s: "executor" not in s)
    repl.submit("/config set jit true")
    repl.wait_text("jit = true (saved)")
    assert "jit = true" in (repl.home.parent / "default.toml").read_text()


def test_argument_and_start_up_failures_raise():
    # A new session has no controlling terminal: raw mode cannot be had.
    script = (
        "from brisel import _repl\n"
        "for call in (lambda: _repl.run_repl(verbose=1), lambda: _repl.run_config_editor(3),\n"
        "             lambda: _repl.run_config_editor('missing.toml'), lambda: _repl.run_repl(verbose=True)):\n"
        "    try:\n        call()\n    except (TypeError, RuntimeError) as e:\n"
        "        print(type(e).__name__, e)\n"
        "print(_repl.run_repl.__text_signature__)\n")
    done = subprocess.run([str(DEV), "py", "-c", script], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, start_new_session=True)
    assert done.stdout.splitlines() == [
        "TypeError run_repl() argument 'verbose' must be bool, not int",
        "TypeError run_config_editor() argument 'config_path' must be str or None, not int",
        "RuntimeError Config file not found: missing.toml",
        "RuntimeError Failed to enable raw mode: /dev/tty: No such device or address",
        "(verbose=False)",
    ], done.stderr


@needs_tmux
def test_settings_program_saves_into_the_given_file(tmp_path):
    config = tmp_path / "mine.toml"
    config.write_text("# my settings\n[optimize]\ntco = false\n")
    pane = Pane(tmp_path, f"'{DEV}' py -c \"from brisel import _repl; _repl.run_config_editor('{config}')\"",
                rows=10)
    try:
        screen = pane.wait_text("q quit")
        assert screen.startswith(f" {config}")
        assert re.search(r"tco +off +file", screen)
        pane.keys("Down", "Down", "Down")
        pane.wait_for(lambda s: re.search(r"> jit ", s))
        pane.keys("Space")
        screen = pane.wait_text("jit = true (saved)")
        assert re.search(r"> jit +on", screen)
        # A REPL switch is not stored anywhere, and says so by its message.
        pane.keys("G")
        pane.keys("Enter", "BSpace", "BSpace", "BSpace", "BSpace")
        pane.type("500")
        pane.keys("Enter")
        pane.wait_text("max_history = 500")
        assert "max_history = 500 (saved)" not in pane.screen()
        pane.keys("q")
        status, _ = pane.exit_status()
    finally:
        pane.close()
    assert status == 0
    text = config.read_text()
    assert "# my settings" in text and "jit = true" in text and "500" not in text
    assert not (tmp_path / "default.toml").exists()
