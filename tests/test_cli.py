import os
import subprocess
import sys
from pathlib import Path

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
