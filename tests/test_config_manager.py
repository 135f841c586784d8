"""ConfigManager: defaults, the file, environment and command-line layers,
and reading the settings back with their sources."""

import pytest

import brisel._kiln as kiln

CS = kiln.ConfigSource

CONFIG_VARIABLES = ["BRISEL_CONFIG", "BRISEL_CACHE", "BRISEL_OPTIMIZE", "BRISEL_EXECUTOR", "BRISEL_THEME",
                    "NO_COLOR", "BRISEL_FORMAT_INDENT_SIZE", "BRISEL_FORMAT_LINE_LENGTH",
                    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"]


@pytest.fixture(autouse=True)
def env(monkeypatch, tmp_path):
    """No configuration variable from outside; the home is a fresh folder."""
    for name in CONFIG_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    return monkeypatch


def manager_with(tmp_path, text, mode=None):
    path = tmp_path / "brisel.toml"
    path.write_text(text)
    m = kiln.ConfigManager()
    m.load_file(str(path), mode)
    return m, str(path)


def source_of(m, key):
    v = m.get_with_source(key)
    return v.value, v.source, v.source_detail


def test_defaults_and_report():
    m = kiln.ConfigManager()
    assert m.get("optimize") == 3 and type(m.get("optimize")) is int
    assert source_of(m, "executor") == ("vm", CS.DEFAULT, None)
    assert m.get("theme") == "auto"
    with pytest.raises(KeyError, match="Unknown config key: indent_size"):
        m.get("indent_size")
    with pytest.raises(TypeError):
        kiln.ConfigManager(1)
    report = m.debug_report()
    assert report == [
        "cache_max_size_mb: 100  [default]", "cache_ttl_seconds: 86400  [default]",
        "enable_cache: True  [default]", "executor: 'vm'  [default]", "jit: False  [default]",
        "log_weird_errors: True  [default]", "max_weird_logs: 50  [default]",
        "memory_limit: 2048  [default]", "no_color: False  [default]", "optimize: 3  [default]",
        "tco: True  [default]", "theme: 'auto'  [default]", "--- format config ---",
        "format.align: True  [default]", "format.indent_size: 4  [default]",
        "format.line_length: 120  [default]",
    ]
    assert set(m.items()) == set(kiln.valid_config_keys()) and "indent_size" not in m.items()
    assert m.get_auto_modules("cli") == ["io:!"] and m.get_auto_modules("repl") == ["io:!"]
    assert m.get_auto_modules() == [] and m.get_auto_modules("dsl") == []
    assert m.get_module_policy() is None and m.list_policy_profiles() == [] and m.get_lint_disable() == []


def test_vocabularies():
    keys = kiln.valid_config_keys()
    assert keys[0] == "no_color" and keys[-1] == "max_weird_logs" and len(keys) == 12
    assert keys is not kiln.valid_config_keys()
    assert kiln.valid_format_keys() == ["indent_size", "line_length", "align"]
    assert kiln.optimization_completions() == [
        "tco", "tco:on", "tco:off", "jit", "jit:on", "jit:off", "level:0", "level:1", "level:2", "level:3",
        "memory:"]


@pytest.mark.parametrize("item, key, value", [
    ("tco", "tco", True), ("TCO:OFF", "tco", False), ("jit:yes", "jit", True), ("jitter:off", "jit", False),
    ("level:HIGH", "optimize", 3), ("level:+2", "optimize", 2), ("level:none", "optimize", 0),
    ("levels:1", "optimize", 1), ("memory:512", "memory_limit", 512), ("memory:-5", "memory_limit", -5),
])
def test_option_items(item, key, value):
    m = kiln.ConfigManager()
    m.apply_cli_optimizations([item])
    assert source_of(m, key) == (value, CS.CLI, f"-o {item}")
    assert type(m.get(key)) is type(value)


INVALID_VALUE = "Invalid value '{}' for '{}': expected on/off/true/false/1/0/yes/no"
BAD_LEVEL = "Invalid optimization level '{}': expected 0-3 or none/low/medium/high"
BAD_MEMORY = "Invalid memory value '{}': expected integer (MB)"
UNKNOWN = "Unknown optimization option '{}'. Valid options: tco, jit, level, memory"


@pytest.mark.parametrize("item, message", [
    ("tco:", INVALID_VALUE.format("", "tco")), ("jit:Maybe", INVALID_VALUE.format("Maybe", "jit")),
    ("tco:on:x", INVALID_VALUE.format("on:x", "tco")),
    ("level:4", "Optimization level must be 0-3, got 4"), ("level:-1", "Optimization level must be 0-3, got -1"),
    ("level:two", BAD_LEVEL.format("two")), ("level:", BAD_LEVEL.format("")), ("level:+-1", BAD_LEVEL.format("+-1")),
    ("level", "Option 'level' requires a value: level:<0-3|none|low|medium|high>"),
    ("memory:5MB", BAD_MEMORY.format("5MB")), ("memory:", BAD_MEMORY.format("")),
    ("memory:99999999999999999999", BAD_MEMORY.format("99999999999999999999")),
    ("memory", "Option 'memory' requires a value: memory:<MB>"),
    ("xy", UNKNOWN.format("xy")), ("opt:1", UNKNOWN.format("opt:1")), (" tco", UNKNOWN.format(" tco")),
])
def test_rejected_items(item, message):
    m = kiln.ConfigManager()
    with pytest.raises(ValueError) as e:
        m.apply_cli_optimizations([item])
    assert str(e.value) == message


def test_items_before_a_rejected_one_stay_applied():
    m = kiln.ConfigManager()
    with pytest.raises(ValueError):
        m.apply_cli_optimizations(["tco:off", "level:9", "jit"])
    assert source_of(m, "tco") == (False, CS.CLI, "-o tco:off")
    assert source_of(m, "jit") == (False, CS.DEFAULT, None)
    with pytest.raises(TypeError):
        m.apply_cli_optimizations("tco")
    m.apply_cli_optimizations(("jit",))
    assert m.get("jit") is True


def test_file_tables_and_precedence(tmp_path):
    m, path = manager_with(tmp_path, """
jit = true
indent_size = 2
colour = "red"
[repl]
jit = true
theme = "True"
indent_size = 8
[optimize]
jit = false
memory_limit = 1.5
[cache]
enable_cache = "true"
cache_ttl_seconds = 1979-05-27
tco = [1]
[format]
line_length = 99
""")
    assert source_of(m, "jit") == (False, CS.FILE, path)
    assert m.get("theme") is True and m.get("enable_cache") == "true" and m.get("memory_limit") == 1.5
    assert source_of(m, "cache_ttl_seconds") == (86400, CS.DEFAULT, None)
    assert m.get("tco") is True
    cfg = m.get_format_config()
    assert (cfg.indent_size, cfg.line_length, cfg.align) == (2, 99, True)


def test_repl_table_alone_gives_file_source(tmp_path):
    m, path = manager_with(tmp_path, "[repl]\njit = true\n")
    assert source_of(m, "jit") == (True, CS.FILE, path)
    assert repr(m.get_with_source("jit")) == f"ConfigValue(source=File ({path}))"


def test_mode_tables(tmp_path):
    text = ('theme = "light"\n[mode.repl]\ntheme = "dark"\nindent_size = 3\n[mode.repl.format]\nline_length = 1\n'
            '[mode.cli]\ntheme = "auto"\n')
    m, path = manager_with(tmp_path, text, "repl")
    assert source_of(m, "theme") == ("dark", CS.FILE, f"{path} [mode.repl]")
    assert m.get_format_config().indent_size == 3 and m.get_format_config().line_length == 120
    plain, _ = manager_with(tmp_path, text)
    assert plain.get("theme") == "light"
    plain.load_mode_overrides("cli", path)
    assert source_of(plain, "theme") == ("auto", CS.FILE, f"{path} [mode.cli]")
    plain.load_mode_overrides("repl", tmp_path / "missing.toml")
    (tmp_path / "bad.toml").write_text("[")
    plain.load_mode_overrides("repl", str(tmp_path / "bad.toml"))
    assert plain.get("theme") == "auto"


def test_lint_and_modules(tmp_path):
    m, path = manager_with(tmp_path, """
[lint]
disable = ["W101", 3, "E200"]
[modules]
policy = "deny"
allow = ["math"]
auto = ["json", "math"]
[modules.dsl]
auto = []
[modules.cli]
auto = ["os", 1]
[modules.policies.b]
deny = ["os"]
[modules.policies.a]
policy = "deny"
""")
    assert m.get_lint_disable() == ["W101", "E200"]
    assert m.get_auto_modules("dsl") == [] and m.get_auto_modules("cli") == ["os"]
    assert m.get_auto_modules("nope") == ["json", "math"] and m.get_auto_modules() == ["json", "math"]
    assert m.get_auto_modules("repl") == ["io:!"]
    p1, p2 = m.get_module_policy(), m.get_module_policy()
    assert p1 is not p2 and p1.policy_hash == p2.policy_hash
    assert p1.check("math") and not p1.check("os")
    assert m.get_module_policy("x") is None and not m.get_module_policy("a").check("math")
    assert m.list_policy_profiles() == ["a", "b"]
    report = m.debug_report()
    # The per-mode and named-policy lines follow maps without a fixed order.
    assert report[16:18] == ["--- modules ---", "auto: [json, math]"]
    assert report[18:20] in (["cli.auto: [os]", "repl.auto: [io:!]"], ["repl.auto: [io:!]", "cli.auto: [os]"])
    assert report[20] == 'policy: default=deny, allow=["math"]'
    assert sorted(report[21:]) == ["policies.a: default=deny", 'policies.b: default=allow, deny=["os"]']


def test_policy_errors_keep_what_came_before(tmp_path):
    m = kiln.ConfigManager()
    path = tmp_path / "p.toml"
    path.write_text('jit = true\n[modules.policies.a]\npolicy = "allow"\n[modules.policies.b]\npolicy = "maybe"\n'
                    '[format]\nalign = false\n')
    with pytest.raises(ValueError, match=r"^Invalid named policy 'b' in .*p\.toml: invalid default_action: 'maybe'$"):
        m.load_file(path)
    assert m.get("jit") is True and m.list_policy_profiles() == ["a"] and m.get_format_config().align is True
    path.write_text('[lint]\ndisable = ["X1"]\n[modules]\npolicy = 1\ndeny = []\n')
    m.load_file(path)
    path.write_text('[modules]\npolicy = "nope"\n')
    with pytest.raises(ValueError, match=r"^Invalid module policy in "):
        m.load_file(str(path))
    assert m.get_lint_disable() == ["X1"]


def test_file_failures(tmp_path, env):
    m = kiln.ConfigManager()
    assert m.load_file() is None  # the default path does not exist
    env.setenv("BRISEL_CONFIG", str(tmp_path / "absent.toml"))
    assert m.load_file() is None
    missing = tmp_path / "nope.toml"
    with pytest.raises(FileNotFoundError) as e:
        m.load_file(str(missing))
    assert str(e.value) == f"Config file not found: {missing}"
    with pytest.raises(FileNotFoundError):
        m.load_file("a\0b")
    bad = tmp_path / "bad.toml"
    bad.write_text("jit = true\n[repl\n")
    with pytest.raises(ValueError, match=rf"^Invalid TOML in config file {bad}: .+"):
        m.load_file(str(bad))
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b'theme = "\xe9"\n')
    with pytest.raises(OSError, match="stream did not contain valid UTF-8"):
        m.load_file(latin)
    with pytest.raises(IsADirectoryError, match=rf"^Cannot read config file {tmp_path}: "):
        m.load_file(tmp_path)
    with pytest.raises(TypeError):
        m.load_file(b"/x.toml")
    assert m.debug_report() == kiln.ConfigManager().debug_report()


def test_environment_layer(env):
    env.setenv("BRISEL_THEME", "DARK")
    env.setenv("NO_COLOR", "")
    env.setenv("BRISEL_EXECUTOR", "ÄST")
    env.setenv("BRISEL_CACHE", "OFF")
    env.setenv("BRISEL_OPTIMIZE", " jit:on , ,level:1 ")
    env.setenv("BRISEL_FORMAT_INDENT_SIZE", "+2")
    env.setenv("BRISEL_FORMAT_LINE_LENGTH", " 80")
    m = kiln.ConfigManager()
    m.load_env()
    assert source_of(m, "theme") == ("dark", CS.ENV, "BRISEL_THEME")
    assert source_of(m, "no_color") == (True, CS.ENV, "NO_COLOR")
    assert m.get("executor") == "äst" and m.get("enable_cache") is False
    assert source_of(m, "jit") == (True, CS.ENV, "BRISEL_OPTIMIZE") and m.get("optimize") == 1
    cfg = m.get_format_config()
    assert (cfg.indent_size, cfg.line_length) == (2, 120)
    env.setenv("BRISEL_THEME", "blue")
    env.setenv("BRISEL_CACHE", "maybe")
    env.setenv("BRISEL_FORMAT_INDENT_SIZE", "-3")
    m = kiln.ConfigManager()
    m.load_env()
    assert m.get("theme") == "auto" and m.get("enable_cache") is True
    with pytest.raises(OverflowError):
        m.get_format_config()  # the formatter refuses a negative width


def test_rejected_environment_item_stops_the_rest(env):
    env.setenv("BRISEL_OPTIMIZE", "tco:off,xy,jit")
    env.setenv("BRISEL_FORMAT_INDENT_SIZE", "7")
    m = kiln.ConfigManager()
    with pytest.raises(ValueError, match="Unknown optimization option 'xy'"):
        m.load_env()
    assert m.get("tco") is False and m.get("jit") is False and m.get_format_config().indent_size == 4


def test_layers_apply_in_call_order(tmp_path, env):
    path = tmp_path / "brisel.toml"
    path.write_text('theme = "light"\n')
    env.setenv("BRISEL_CONFIG", str(path))
    env.setenv("BRISEL_THEME", "dark")
    m = kiln.ConfigManager()
    m.load_env()
    m.load_file()
    assert source_of(m, "theme") == ("light", CS.FILE, str(path))
    m.apply_cli_theme("AUTO")
    assert source_of(m, "theme") == ("auto", CS.CLI, "--theme")


def test_command_line_layer():
    m = kiln.ConfigManager()
    m.apply_cli_executor("AST")
    m.apply_cli_no_color()
    m.apply_cli_no_cache()
    m.apply_cli_format_indent_size(-1)
    m.apply_cli_format_line_length(2**63 - 1)
    m.apply_cli_format_align(False)
    assert source_of(m, "executor") == ("ast", CS.CLI, "-x")
    assert source_of(m, "no_color") == (True, CS.CLI, "--no-color")
    assert source_of(m, "enable_cache") == (False, CS.CLI, "--no-cache")
    assert m.debug_report()[-3:] == ["format.align: False  [cli (--align)]",
                                     "format.indent_size: -1  [cli (--indent-size)]",
                                     f"format.line_length: {2**63 - 1}  [cli (--line-length)]"]
    with pytest.raises(TypeError):
        m.apply_cli_format_align(1)
    with pytest.raises(OverflowError):
        m.apply_cli_format_indent_size(2**63)


def test_values_handed_out_are_copies():
    m = kiln.ConfigManager()
    v = m.get_with_source("theme")
    v.value = "dark"
    v.source_detail = "x"
    assert source_of(m, "theme") == ("auto", CS.DEFAULT, None)


HOSTILE_TOML = [
    "[" + ".".join(["a"] * 200_000) + "]\n",            # table header of 200,000 parts
    "x." * 50_000 + "y = 1\n",                            # dotted key
    "[" + ".".join(["a"] * 200) + "]\n" + ".".join(["b"] * 100) + " = 1\n",  # depth adds up
    "v = " + "{a." * 300 + "b = 1" + "}" * 300 + "\n",    # inline tables with dotted keys
    "\u00e9 = 1\n",                                       # a file starting with a non-ASCII character
    "a = 1 \u00e9\n",
    "[\u0100]\n",
    "[.]\n",
    "[ .a]\n",
    "a = {.b = 1}\n",
    "x = [}]\n",
    "when = 1979-05-27 0}\n",
    "when = 1979-05-{y 7 07:32:00Z\n",
    's = """\\\n  \u00e9"""\n',                            # line-ending backslash, then a non-ASCII character
    's = """\\\u00e9"""\n',
    '"""k""" = 1\n',
]


def test_malformed_files_are_invalid_toml(tmp_path):
    # Every malformed file is refused with the reader's message; run in a
    # child so that a crash of the reader fails the test instead of the run.
    import subprocess
    import sys
    paths = []
    for n, text in enumerate(HOSTILE_TOML):
        path = tmp_path / f"bad{n}.toml"
        path.write_text(text, encoding="utf-8")
        paths.append(str(path))
    child = (
        "import sys\nimport brisel._kiln as kiln\nm = kiln.ConfigManager()\n"
        "for p in sys.argv[1:]:\n"
        "    try:\n        m.load_file(p)\n        print('loaded', p)\n"
        "    except ValueError as e:\n        print(str(e).replace(p, 'FILE').splitlines()[0][:80])\n")
    run = subprocess.run([sys.executable, "-c", child, *paths], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert len(lines) == len(HOSTILE_TOML)
    for line in lines:
        assert line.startswith("Invalid TOML in config file FILE: "), line


def test_non_ascii_text_in_strings_and_comments_still_loads(tmp_path):
    good = tmp_path / "good.toml"
    good.write_text('# caf\u00e9 \u00e9t\u00e9\ntheme = "\u00e9t\u00e9 \u3042"  # \u00e9\n'
                    "[repl]\nprompt = '\u00bb '\nmulti = \"\"\"\\\n   x\u00e9\"\"\"\n"
                    "when = 1979-05-27 07:32:00\nitems = [ 1, 2, # \u00e9\n 3, ]\n", encoding="utf-8")
    import brisel._kiln as k
    m = k.ConfigManager()
    m.load_file(str(good))
