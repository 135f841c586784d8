"""User directories, the config path and set_config_value, on real files
below tmp_path (HOME and the XDG variables always point there)."""

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import brisel._kiln as kiln

ROOT = Path(__file__).resolve().parent.parent
VARIABLES = ["HOME", "BRISEL_CONFIG", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"]


@pytest.fixture(autouse=True)
def env(monkeypatch, tmp_path):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return monkeypatch


@pytest.mark.parametrize("variables, fn, want", [
    ({"HOME": "/home/u"}, kiln.get_cache_dir, "/home/u/.cache/brisel"),
    ({"HOME": "/home/u/"}, kiln.get_cache_dir, "/home/u/.cache/brisel"),
    ({"HOME": "/home/u"}, kiln.get_data_dir, "/home/u/.local/share/brisel"),
    ({"HOME": "/home/u", "XDG_STATE_HOME": "/s/"}, kiln.get_state_dir, "/s/brisel"),
    ({"HOME": ""}, kiln.get_state_dir, ".local/state/brisel"),
    ({"XDG_CONFIG_HOME": ""}, kiln.get_config_dir, "brisel"),
    ({"XDG_CONFIG_HOME": ""}, kiln.get_config_path, "brisel/brisel.toml"),
    ({"HOME": "/h", "XDG_CONFIG_HOME": "rel"}, kiln.get_config_path, "rel/brisel/brisel.toml"),
    ({"BRISEL_CONFIG": "/tmp/x.toml"}, kiln.get_config_path, "/tmp/x.toml"),
    ({"BRISEL_CONFIG": "~/x.toml"}, kiln.get_config_path, "~/x.toml"),
])
def test_directories_follow_the_environment_of_each_call(env, variables, fn, want):
    for name, value in variables.items():
        env.setenv(name, value)
    got = fn()
    assert isinstance(got, Path) and got == Path(want)


def test_variables_that_are_not_utf8_are_ignored(env):
    env.setenv("HOME", "/home/u")
    os.environb[b"XDG_DATA_HOME"] = b"/x\xff"
    try:
        assert kiln.get_data_dir() == Path("/home/u/.local/share/brisel")
        os.environb[b"HOME"] = b"/h\xff"  # the raw bytes still serve as the home
        assert bytes(kiln.get_data_dir()) == b"/h\xff/.local/share/brisel"
    finally:
        del os.environb[b"XDG_DATA_HOME"]


def test_importing_creates_no_file(tmp_path):
    home = tmp_path / "fresh"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    env.update(HOME=str(home), PYTHONPATH=str(ROOT / "python"))
    subprocess.run([sys.executable, "-c", "import brisel._kiln as k; k.ConfigManager().load_file()"],
                   check=True, env=env, timeout=60)
    assert list(home.iterdir()) == []


def test_new_file_in_new_directories(tmp_path):
    path = tmp_path / "a" / "b" / "brisel.toml"
    kiln.set_config_value("jit", True, str(path))
    assert path.read_text() == "[optimize]\njit = true\n"
    assert stat.S_IMODE((tmp_path / "a").stat().st_mode) == 0o700
    assert sorted(os.listdir(path.parent)) == ["brisel.toml"]  # no temporary left behind


def test_default_path_and_round_trip(tmp_path, env):
    env.setenv("XDG_CONFIG_HOME", str(tmp_path / "cfg"))
    for key, value in [("jit", 1), ("tco", False), ("theme", 'dark "x"\n'), ("format.indent_size", 2),
                       ("line_length", 80), ("max_weird_logs", 7), ("enable_cache", True)]:
        kiln.set_config_value(key, value)
    m = kiln.ConfigManager()
    m.load_file()
    assert (m.get("jit"), m.get("tco"), m.get("theme"), m.get("max_weird_logs")) == (1, False, 'dark "x"\n', 7)
    assert type(m.get("jit")) is int and m.get("enable_cache") is True
    cfg = m.get_format_config()
    assert (cfg.indent_size, cfg.line_length) == (2, 80)
    assert m.get_with_source("jit").source_detail == str(tmp_path / "cfg" / "brisel" / "brisel.toml")


EDITED = """\
# my settings

[optimize]   # speed
# how much memory
memory_limit = 512 # MB
jit = false

# the look
[repl]
theme = 'light'
"""


def test_edits_keep_the_rest_byte_for_byte(tmp_path):
    path = tmp_path / "brisel.toml"
    path.write_text(EDITED)
    kiln.set_config_value("memory_limit", None, path)
    kiln.set_config_value("jit", True, path)
    kiln.set_config_value("theme", "dark", path)
    kiln.set_config_value("format.align", False, path)
    kiln.set_config_value("tco", True, path)
    assert path.read_text() == """\
# my settings

[optimize]   # speed
# how much memory
jit = true
tco = true

# the look
[repl]
theme = "dark"

[format]
align = false
"""
    kiln.set_config_value("indent_size", 3, path)
    kiln.set_config_value("format.indent_size", 5, path)
    assert path.read_text().endswith("[format]\nalign = false\nindent_size = 5\n")


@pytest.mark.parametrize("key, value, error, message", [
    ("format.jit", True, KeyError, "'Unknown format config key: jit'"),
    ("colour", True, KeyError, "'Unknown config key: colour'"),
    ("JIT", True, KeyError, "'Unknown config key: JIT'"),
    ("cache_ttl_seconds", 1.5, TypeError, "Unsupported value type for config key 'cache_ttl_seconds'"),
    ("format.line_length", 2**63, TypeError, "Unsupported value type for config key 'format.line_length'"),
    ("theme", b"dark", TypeError, "Unsupported value type for config key 'theme'"),
])
def test_refused_keys_and_values_leave_the_file(tmp_path, key, value, error, message):
    path = tmp_path / "brisel.toml"
    path.write_text(EDITED)
    with pytest.raises(error) as e:
        kiln.set_config_value(key, value, path)
    assert str(e.value) == message
    assert path.read_text() == EDITED


def test_unusable_files_are_kept(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_bytes(b"jit = [\n# mine\n")
    with pytest.raises(ValueError, match="^Invalid TOML: .+"):
        kiln.set_config_value("jit", True, bad)
    assert bad.read_bytes() == b"jit = [\n# mine\n"
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b"theme = '\xe9'\n")
    with pytest.raises(ValueError):
        kiln.set_config_value("jit", True, latin)
    assert latin.read_bytes() == b"theme = '\xe9'\n"
    taken = tmp_path / "taken.toml"
    taken.write_text("optimize = 3\n")
    with pytest.raises(ValueError, match="'optimize' in the config file is not a table"):
        kiln.set_config_value("jit", True, taken)
    assert taken.read_text() == "optimize = 3\n"


def test_write_failure_names_the_path(tmp_path):
    (tmp_path / "file").write_text("")
    target = tmp_path / "file" / "brisel.toml"
    with pytest.raises(NotADirectoryError) as e:
        kiln.set_config_value("jit", True, target)
    assert str(e.value) == f"{target}: Not a directory (os error 20)"
    with pytest.raises(TypeError):
        kiln.set_config_value("jit", True, str(target).encode())
    with pytest.raises(TypeError):
        kiln.set_config_value(1, True)
    with pytest.raises(ValueError, match="embedded null byte"):
        kiln.set_config_value("jit", True, str(tmp_path / "a\0b"))
    assert not (tmp_path / "a").exists()


def test_symlinked_file_is_written_at_its_target(tmp_path):
    real = tmp_path / "dotfiles" / "brisel.toml"
    real.parent.mkdir()
    real.write_text("[repl]\ntheme = \"auto\"\n")
    real.chmod(0o640)
    link = tmp_path / "brisel.toml"
    link.symlink_to(Path("dotfiles") / "brisel.toml")
    kiln.set_config_value("theme", "dark", link)
    assert link.is_symlink() and real.read_text() == "[repl]\ntheme = \"dark\"\n"
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(os.listdir(real.parent)) == ["brisel.toml"]
