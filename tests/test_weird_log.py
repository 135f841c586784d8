"""The diagnostic report log: the switch, the report's exact text, the file
names, pruning to 50 and concurrent writers."""

import json
import os
import re
import stat
import subprocess
import sys

import pytest

import brisel._kiln as kiln

NAME = re.compile(r"^weird_\d{8}_\d{6}_[0-9a-f]{6}\.json$")


@pytest.fixture
def state(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    monkeypatch.setenv("BRISEL_CONFIG", str(tmp_path / "brisel.toml"))
    monkeypatch.delenv("BRISEL_WEIRD_LOG", raising=False)
    return tmp_path / "brisel" / "weird"


def reports(d):
    return sorted(p for p in os.listdir(d) if p.startswith("weird_") and p.endswith(".json")) if d.exists() else []


def test_minimal_report_text(state):
    kiln.log_weird_error_py("boom")
    [name] = reports(state)
    assert NAME.match(name)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    text = (state / name).read_text()
    doc = json.loads(text)
    assert list(doc) == ["version", "timestamp", "brisel_version", "python_version", "platform", "error",
                         "location"]
    assert doc["version"] == 1 and doc["brisel_version"] == "0.1.2" and doc["python_version"] is None
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00", doc["timestamp"])
    assert name[6:21] == doc["timestamp"][:10].replace("-", "") + "_" + doc["timestamp"][11:19].replace(":", "")
    assert text.endswith("}") and '\n  "error": {\n    "message": "boom"\n  },\n  "location": {}\n}' in text
    assert not [p for p in os.listdir(state) if p.startswith(".tmp_")]


def test_full_report(state):
    kiln.log_weird_error_py(
        "m", cause="c", details={"a": True, "b": 2, "c": "x", "d": 1.5, "e": None, "big": 2**70},
        filename="f.brs", line=0, column=3, context="ctx",
        traceback_frames=[("fn", "f.py", 7), (None, None, None)], python_traceback="tb",
        python_version="3.13")
    doc = json.loads((state / reports(state)[0]).read_text())
    assert list(doc) == ["version", "timestamp", "brisel_version", "python_version", "platform", "error",
                         "location", "traceback", "python_traceback"]
    assert doc["error"] == {"message": "m", "cause": "c", "details": {
        "a": True, "b": 2, "c": "x", "d": "1.5", "e": "None", "big": str(2**70)}}
    assert list(doc["location"]) == ["filename", "line", "column", "context"] and doc["location"]["line"] == 0
    assert doc["traceback"] == [{"function": "fn", "filename": "f.py", "line": 7}, {}]


def test_empty_frames_and_details_are_left_out(state):
    kiln.log_weird_error_py("m", details={}, traceback_frames=())
    doc = json.loads((state / reports(state)[0]).read_text())
    assert "traceback" not in doc and "details" not in doc["error"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"line": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"traceback_frames": "abc"}, TypeError, None),
    ({"traceback_frames": [("f", "g")]}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ({"traceback_frames": [["f", "g", 1]]}, TypeError, None),
    ({"details": {1: 2}}, TypeError, None),
    ({"message": 5}, TypeError, None),
])
def test_argument_errors_write_nothing(state, kwargs, error, text):
    args = {"message": "m", **kwargs}
    with pytest.raises(error) as info:
        kiln.log_weird_error_py(**args)
    if text:
        assert str(info.value) == text
    name = next(iter(kwargs))
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    assert not state.exists()


@pytest.mark.parametrize("env, toml, on", [
    ("TRUE", "[diagnostics]\nlog_weird_errors = false\n", True),
    ("On", None, True),
    ("false", None, False),
    ("2", None, False),
    ("", None, False),
    (" true", None, False),
    (None, "[diagnostics]\nlog_weird_errors = false\n", False),
    (None, '[diagnostics]\nlog_weird_errors = "false"\n', True),
    (None, "[diagnostics]\nlog_weird_errors = 0\n", True),
    (None, "diagnostics = 3\n", True),
    (None, "not [valid", True),
    (None, None, True),
])
def test_switch(state, monkeypatch, tmp_path, env, toml, on):
    if env is not None:
        monkeypatch.setenv("BRISEL_WEIRD_LOG", env)
    if toml is not None:
        (tmp_path / "brisel.toml").write_text(toml)
    assert kiln.is_weird_log_enabled() is on
    assert kiln.log_weird_error_py("m") is None
    assert len(reports(state)) == (1 if on else 0)
    if not on:
        assert not state.exists()


def test_pruning_keeps_the_50_greatest(state):
    state.mkdir(parents=True)
    for i in range(49):
        (state / f"weird_20000101_000000_{i:06x}.json").write_text("{}")
    for other in ("weird_0.json", "weird_notes.txt", "other.json", ".tmp_weird_x.json"):
        (state / other).write_text("")
    kiln.log_weird_error_py("51st")
    names = os.listdir(state)
    assert "weird_0.json" not in names and len(reports(state)) == 50
    assert {"weird_notes.txt", "other.json", ".tmp_weird_x.json"} <= set(names)
    kiln.log_weird_error_py("52nd")
    assert "weird_20000101_000000_000000.json" not in os.listdir(state) and len(reports(state)) == 50


def test_a_file_in_the_way(state):
    state.parent.mkdir(parents=True)
    state.write_text("not a directory")
    assert kiln.log_weird_error_py("m") is None
    assert state.read_text() == "not a directory"


def test_two_processes_at_once_lose_nothing(state):
    code = "import brisel._kiln as k\nfor i in range(20): k.log_weird_error_py('p%d' % i)\n"
    procs = [subprocess.Popen([sys.executable, "-c", code], env=os.environ.copy()) for _ in range(2)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    messages = sorted(json.loads((state / n).read_text())["error"]["message"] for n in reports(state))
    assert messages == sorted([f"p{i}" for i in range(20)] * 2)
