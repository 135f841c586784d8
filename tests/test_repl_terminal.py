"""The REPL's terminal layer in a real terminal: brisel_term_demo (a small
read-keys-and-draw loop over the layer) runs in a tmux pane, driven with
send-keys and read back with capture-pane."""
import os
import re
import shutil
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TMUX = shutil.which("tmux")
PROMPT = "\u25b8 "


def demo_binary():
    if os.environ.get("BRISEL_TERM_DEMO"):
        return Path(os.environ["BRISEL_TERM_DEMO"])
    build = (ROOT / "python" / "brisel" / ".native-build")
    cfg = build.read_text().strip().lower() if build.exists() else "release"
    return ROOT / "build" / cfg / "brisel_repl" / "brisel_term_demo"


DEMO = demo_binary()
pytestmark = [
    pytest.mark.skipif(TMUX is None, reason="no tmux binary: the terminal tests need a real terminal"),
    pytest.mark.skipif(not DEMO.exists(), reason=f"brisel_term_demo is not built ({DEMO})"),
]


class Pane:
    """One tmux server of its own with one pane that runs the demo, then
    prints its exit status and the terminal's modes after it."""

    def __init__(self, tmp_path, cols=80, rows=24):
        self.socket = f"brisel-term-{uuid.uuid4().hex[:12]}"
        self.modes = tmp_path / "modes.txt"
        script = (f"ASAN_OPTIONS=detect_leaks=0 '{DEMO}'; echo \"exit=$?\"; "
                  f"stty -a > '{self.modes}'; sleep 600")
        self.tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), "sh", "-c", script)
        self.tmux("set-option", "-g", "window-size", "manual")
        self.wait_for(lambda screen: screen.startswith(PROMPT.rstrip()))

    def tmux(self, *args):
        done = subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, f"tmux {' '.join(args)}: {done.stderr}"
        return done.stdout

    def keys(self, *keys, literal=False):
        self.tmux("send-keys", "-t", "t", *(["-l"] if literal else []), *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def rows(self):
        return self.screen().rstrip("\n").split("\n")

    def wait_for(self, test, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if test(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"the screen never showed what was expected:\n{screen}")
            time.sleep(0.05)

    def settle(self):
        # The demo draws once per event; a frame is done when the screen
        # stops changing.
        last = None
        for _ in range(100):
            time.sleep(0.1)
            screen = self.screen()
            if screen == last:
                return screen
            last = screen
        return last

    def tty_modes(self):
        tty = self.tmux("display", "-p", "-t", "t", "#{pane_tty}").strip()
        return modes_of(subprocess.run(["stty", "-F", tty, "-a"], capture_output=True, text=True).stdout)

    def demo_pid(self):
        shell = self.tmux("display", "-p", "-t", "t", "#{pane_pid}").strip()
        children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
        return int(children[0])

    def exit_status(self):
        screen = self.wait_for(lambda s: "exit=" in s)
        self.wait_for(lambda s: self.modes.exists() and self.modes.stat().st_size > 0)
        return int(re.search(r"exit=(\d+)", screen).group(1)), screen

    def close(self):
        subprocess.run([TMUX, "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


def modes_of(stty_text):
    words = set(stty_text.split())
    return {m: m in words for m in ("icanon", "echo")}


@pytest.fixture
def pane(tmp_path):
    p = Pane(tmp_path)
    yield p
    p.close()


def restored_modes(pane):
    return modes_of(pane.modes.read_text())


def test_raw_mode_then_restored_after_a_normal_exit(pane):
    assert pane.tty_modes() == {"icanon": False, "echo": False}
    pane.keys("hello", literal=True)
    pane.keys("Enter")
    pane.wait_for(lambda s: s.startswith(PROMPT + "hello\n" + PROMPT.rstrip()))
    pane.keys("C-d")
    status, screen = pane.exit_status()
    assert status == 0 and "bye" in screen
    assert restored_modes(pane) == {"icanon": True, "echo": True}


def test_restored_after_an_exception_inside_the_session(pane):
    pane.keys("throw", literal=True)
    pane.keys("Enter")
    status, screen = pane.exit_status()
    assert status == 3 and "exception: thrown inside the session" in screen
    assert restored_modes(pane) == {"icanon": True, "echo": True}


def test_restored_after_sigterm(pane):
    assert pane.tty_modes()["icanon"] is False
    os.kill(pane.demo_pid(), signal.SIGTERM)
    status, _ = pane.exit_status()
    assert status == 128 + signal.SIGTERM
    assert restored_modes(pane) == {"icanon": True, "echo": True}


def menu_rows(first, last, counter=None):
    rows = [f"   item{i:02}" + " " * 25 + " variable" for i in range(first, last + 1)]
    return rows + ([f"   ({counter})"] if counter else [])


def test_menu_window_and_no_stale_rows_after_esc(pane):
    pane.keys("ab", literal=True)
    pane.keys("Tab")
    pane.wait_for(lambda s: "(8/12)" in s)
    pane.keys(*["Down"] * 9)
    screen = pane.wait_for(lambda s: "(10/12)" in s)
    assert screen.rstrip("\n").split("\n") == [PROMPT + "ab"] + menu_rows(3, 10, "10/12")
    # A lone Esc (after its time-out) closes the menu; nothing of it stays.
    pane.keys("Escape")
    screen = pane.wait_for(lambda s: "item" not in s)
    assert screen.strip("\n") == PROMPT + "ab"


def test_paste_is_one_event(pane):
    pane.tmux("set-buffer", "a\r\nb")
    pane.tmux("paste-buffer", "-p", "-r", "-t", "t")
    pane.wait_for(lambda s: "paste:" in s)
    assert pane.rows()[0] == r"paste: a\r\nb"
    assert pane.rows()[1] == PROMPT.rstrip()


def test_resize_redraws_without_garbage(pane):
    pane.keys("first", literal=True)
    pane.keys("Enter")
    pane.keys("ab", literal=True)
    pane.keys("Tab")
    pane.wait_for(lambda s: "(8/12)" in s)
    # Narrower than a menu row and too short for the whole menu.
    pane.tmux("resize-window", "-t", "t", "-x", "30", "-y", "8")
    rows = [r.rstrip() for r in pane.settle().rstrip("\n").split("\n")]
    assert rows.count(PROMPT + "ab") == 1 and all(len(r) <= 30 for r in rows)
    at = rows.index(PROMPT + "ab")
    below = [r for r in rows[at + 1:] if r]
    assert below == [f"   item{i:02}" for i in range(1, len(below) + 1)] and len(below) >= 5
    assert all(r in ("", PROMPT + "first") for r in rows[:at])
    # Back to a roomy window: the whole menu, once, and nothing else.
    pane.tmux("resize-window", "-t", "t", "-x", "90", "-y", "30")
    rows = [r for r in pane.settle().rstrip("\n").split("\n")]
    at = rows.index(PROMPT + "ab")
    assert rows[at + 1:at + 10] == menu_rows(1, 8, "8/12")
    assert all(r == "" for r in rows[at + 10:])
    assert all(r in ("", PROMPT + "first") for r in rows[:at])
    # Typing still lands on the input row.
    pane.keys("c")
    pane.wait_for(lambda s: PROMPT + "abc" in s)
