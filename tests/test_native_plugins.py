"""Native plugins from Python and from programs: the C test plugin of the
build (tests/plugins) imported as "http", its functions and objects, and the
system module brisel_sys in both of its faces."""

import gc
import importlib
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import brisel._kiln as kiln
from plugin_build import load_http, plugin_dir

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def http():
    return load_http()


def mapped(path):
    """Whether the library file is mapped into this process."""
    return str(path) in Path("/proc/self/maps").read_text()


# ---- the module -----------------------------------------------------------------

def test_module_namespace(http):
    names = set(dir(http))
    assert {"a", "b", "big", "f", "y", "x::y", "new_obj"} <= names
    # Function "a" replaced attribute "a".
    assert isinstance(http.a, kiln.NativePluginFn) and http.a() == 100
    assert http.b == "bee"
    assert http.big == -123456789012345678901234567890
    assert http.f(1, "two", [3]) == 3
    assert repr(http.f) == "<native plugin fn 'f'>"


def test_a_qualified_function_is_shown_short_and_called_by_its_whole_name(http):
    qualified = getattr(http, "x::y")
    assert repr(qualified) == "<native plugin fn 'y'>"
    assert qualified() == "whole name"
    assert http.y() == "short name"


@pytest.mark.parametrize("fn, args, error, message", [
    ("fail7", (), RuntimeError, "plugin error (code 7)"),
    ("fail_text", (), RuntimeError, "bad \ufffd input"),
    ("exit2", (), RuntimeError, "exit(2)"),
    ("raw_str", (), RuntimeError, "plugin returned a non-scalar value without the host-builder flag"),
    ("f", ({1, 2},), TypeError, "cannot pass value of type 'set' to a native plugin"),
    ("f", ([1, {"k": object()}],), TypeError, "cannot pass value of type 'object' to a native plugin"),
])
def test_failed_calls(http, fn, args, error, message):
    with pytest.raises(error) as e:
        getattr(http, fn)(*args)
    assert str(e.value) == message


def test_keywords_and_self_containing_arguments_are_refused(http):
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        http.f(x=1)
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        http.f(loop)
    nested = {}
    nested["me"] = nested
    with pytest.raises(RecursionError):
        http.f(nested)


def test_host_builders_seen_from_python(http):
    assert http.a_ff() == "a\ufffd"
    assert http.pair() == ["k", 2]
    for text, value in [("70368744177663", 2**46 - 1), ("70368744177664", 2**46),
                        (" -99999999999999999999 ", -99999999999999999999), ("12x", 0)]:
        assert http.bigint(text) == value, text


@pytest.mark.parametrize("variant, message", [
    ("bad_magic", "plugin 'http': invalid ABI magic 0xDEADBEEF (expected 0x42525A4C)"),
    ("old_abi", "plugin 'http': ABI version 4 (expected 5)"),
    ("alpha", "plugin module name 'alpha' does not match import spec 'http'"),
    ("dangling_fn", "plugin 'http': missing call pointer for '__plugin::http::g'"),
])
def test_refused_imports(variant, message):
    with pytest.raises(RuntimeError) as e:
        load_http(variant)
    assert str(e.value) == message
    if variant != "dangling_fn":
        assert not mapped(plugin_dir(variant) / "libbrisel_http.so")


def test_truncated_library_files_are_refused(tmp_path):
    # A cut library would be mapped past its end (SIGBUS inside the loader):
    # each cut fails its import with the loader's words, in a child so that
    # a crash fails the test alone.
    whole = (plugin_dir() / "libbrisel_http.so").read_bytes()
    folders = []
    for n, size in enumerate([1000, len(whole) // 4, len(whole) // 2]):
        folder = tmp_path / f"cut{n}"
        folder.mkdir()
        (folder / "libbrisel_http.so").write_bytes(whole[:size])
        folders.append(str(folder))
    child = textwrap.dedent("""
        import os, sys
        import brisel._kiln as kiln
        for folder in sys.argv[1:]:
            os.environ["BRISEL_STDLIB_PATH"] = folder
            try:
                kiln.ImportLoader(kiln.Pipeline().globals())("http")
                print("loaded")
            except RuntimeError as e:
                print(str(e).replace(folder, "DIR"))
        """)
    run = subprocess.run([sys.executable, "-c", child, *folders], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        "cannot load native plugin 'DIR/libbrisel_http.so': DIR/libbrisel_http.so: ELF load command past end of file"
    ] * 3


def test_the_library_lives_as_long_as_its_last_holder():
    path = plugin_dir("methods_only") / "libbrisel_http.so"
    loader = kiln.ImportLoader(kiln.Pipeline().globals())
    module = load_http("methods_only", loader)
    assert load_http("methods_only", loader) is module
    obj = module.new_obj()
    del module, loader
    gc.collect()
    assert mapped(path)
    del obj
    gc.collect()
    assert not mapped(path)


def test_the_lock_is_released_around_a_plugin_call(http):
    setter = threading.Thread(target=lambda: (time.sleep(0.05), http.set_flag()))
    setter.start()
    try:
        assert http.wait_flag() is True
    finally:
        setter.join()


# ---- objects --------------------------------------------------------------------

def test_objects_attributes_and_bound_methods(http):
    obj = http.new_obj()
    handle = http.handle_of(obj)
    assert repr(obj) == "<native plugin object>"
    assert obj.size == handle * 10
    send = obj.send
    assert repr(send) == "<native plugin method 'send'>"
    assert send(1, "x") == handle * 100 + 2
    assert obj.sum(1, 2, 3) == 6
    with pytest.raises(RuntimeError, match="^method failed$"):
        obj.fail()
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        send(x=1)
    with pytest.raises(AttributeError) as e:
        obj.nosuch
    assert str(e.value) == "'NativePluginObject' object has no attribute 'nosuch'"
    reads = http.attr_reads()
    with pytest.raises(AttributeError) as e:
        getattr(obj, "_private")
    assert str(e.value) == "'NativePluginObject' object has no attribute '_private'"
    assert http.attr_reads() == reads
    assert type(http.new_obj_both()) is kiln.NativePluginObject


def test_an_object_is_dropped_once_after_its_bound_methods():
    http = load_http()
    obj = http.new_obj()
    send = obj.send
    drops = http.drops()
    del obj
    assert http.drops() == drops
    del send
    assert http.drops() == drops + 1


def test_callback_variants():
    # Methods without attribute or has-method callbacks: every public name binds.
    obj = load_http("methods_only").new_obj()
    assert repr(obj.anything) == "<native plugin method 'anything'>"
    with pytest.raises(RuntimeError, match="^no such method$"):
        obj.anything()
    # No method callback: attributes still read, no name binds.
    obj = load_http("no_methods").new_obj()
    assert obj.size > 0
    with pytest.raises(AttributeError):
        obj.send


# ---- from programs --------------------------------------------------------------

def run_program(source, variant="http"):
    saved = os.environ.get("BRISEL_STDLIB_PATH")
    os.environ["BRISEL_STDLIB_PATH"] = str(plugin_dir(variant))
    try:
        return kiln.Pipeline().execute(textwrap.dedent(source))
    finally:
        if saved is None:
            del os.environ["BRISEL_STDLIB_PATH"]
        else:
            os.environ["BRISEL_STDLIB_PATH"] = saved


def test_programs_call_plugin_functions_and_methods():
    assert run_program("""
        h = import("http")
        o = h.new_obj()
        [h.f(1, 2), o.sum(1, 2, 3), o.ping(), o.size == h.handle_of(o) * 10]
    """) == [2, 6, "pong", True]


@pytest.mark.parametrize("variant, call, message", [
    ("http", "o.fail()", "method failed"),
    ("http", "g = (x) => { x }\no.sum(g)", "cannot pass value of type 'VMFunction' to a native plugin"),
    ("no_methods", "o.send()", "plugin object has no method 'send'"),
])
def test_failed_method_calls_in_programs(variant, call, message):
    with pytest.raises(RuntimeError) as e:
        run_program(f'h = import("http")\no = h.new_obj()\n{call}', variant)
    assert message in str(e.value)


# ---- brisel_sys -----------------------------------------------------------------

def fresh_sys_module():
    """A new execution of brisel_sys, the shared module left in place (the
    loader's import("sys") gives that one the program's argv)."""
    package = sys.modules["brisel"]
    saved = sys.modules.pop("brisel.brisel_sys", None)
    try:
        return importlib.import_module("brisel.brisel_sys")
    finally:
        if saved is not None:
            sys.modules["brisel.brisel_sys"] = saved
            package.brisel_sys = saved


def test_sys_python_face():
    s = fresh_sys_module()
    assert s.platform == "linux" and s.version == "0.1.2"
    assert s.cpu_count == os.cpu_count()
    assert s.argv == [a.decode() for a in Path("/proc/self/cmdline").read_bytes().split(b"\0")[:-1]]
    assert s.executable == os.path.realpath(sys.executable)
    assert s.environ["PATH"] == os.environ["PATH"]
    for args, code in [((), 0), ((5,), 5)]:
        with pytest.raises(SystemExit) as e:
            s.exit(*args)
        assert e.value.code == code


def test_sys_reimport_builds_fresh_values():
    first, second = fresh_sys_module(), fresh_sys_module()
    assert second is not first
    assert second.argv == first.argv and second.argv is not first.argv
    assert second.environ is not first.environ and second.exit is not first.exit


def test_sys_environment_names_may_begin_with_equals():
    script = textwrap.dedent("""
        import ctypes
        ctypes.CDLL(None).putenv(b"=BRISEL_EQ=1=2")
        import brisel.brisel_sys as s
        print(repr({k: v for k, v in s.environ.items() if k.startswith("=")}))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == repr({"=BRISEL_EQ": "1=2"})


def test_sys_plugin_library_links_no_python():
    import brisel.brisel_sys as s
    dynamic = subprocess.run(["readelf", "-d", s.__file__], capture_output=True, text=True, check=True).stdout
    assert "NEEDED" in dynamic and "libpython" not in dynamic


def test_programs_import_sys():
    assert kiln.Pipeline().execute('s = import("sys")\n[s.platform, s.version]') == ["linux", "0.1.2"]
