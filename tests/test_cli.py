import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def brisel(*args):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, "-m", "brisel", *args], capture_output=True,
                          text=True, env=env, timeout=60)


def test_version():
    out = brisel("--version")
    assert out.returncode == 0 and out.stdout.strip() == "brisel 0.1.2"


def test_missing_file_and_usage(tmp_path):
    out = brisel("run", str(tmp_path / "nope.brs"))
    assert out.returncode == 1 and "cannot read" in out.stderr
    assert brisel().returncode == 2


def test_failing_program_reports_on_stderr_and_exits_1(tmp_path):
    src = tmp_path / "bad.brs"
    src.write_text("x = (1 +\n")
    out = brisel("run", str(src))
    assert out.returncode == 1 and out.stdout == "" and out.stderr.strip()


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
