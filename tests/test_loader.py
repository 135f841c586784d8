"""The import builtin: ImportLoader over real files, module namespaces,
language packages, Python files and extension hooks, and programs that
import language modules beside them."""

import gc
import math
import pickle
import subprocess
import sys
import textwrap
import threading
import types
from pathlib import Path

import pytest

import brisel._kiln as kiln

ROOT = Path(__file__).resolve().parent.parent


class Recorder:
    """A brs_loader that records its calls and returns a module object."""

    def __init__(self, **attrs):
        self.calls = []
        self.attrs = attrs

    def __call__(self, path, name):
        self.calls.append((path, name))
        return types.SimpleNamespace(path=path, name=name, **self.attrs)


def loader_over(brs_loader=None, policy=None, context=None):
    pipeline = kiln.Pipeline()
    return pipeline, kiln.ImportLoader(pipeline.globals(), policy, brs_loader, False, context)


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    """An empty current directory and no BRISEL_PATH."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.delenv("BRISEL_PATH", raising=False)
    return tmp_path


# ---- refusals before anything is looked at ------------------------------------

@pytest.mark.parametrize("spec, kwargs, error, message", [
    ("", {}, RuntimeError, "import: empty module spec"),
    ("./lib/utils.brs", {}, RuntimeError,
     "file paths in import() are no longer supported: './lib/utils.brs'\n  use a bare name instead: import(\"utils\")"),
    (".../tmp/evil", {}, RuntimeError,
     "invalid relative import: '.../tmp/evil'\n  relative imports require a module name after the dots"),
    ("m", {"protocol": "zip"}, RuntimeError, "unknown protocol 'zip' -- valid protocols: py, natmod, brs"),
    ("x", {"wild": True, "names": ("a",)}, TypeError, "cannot combine selective names with wild=True"),
    (".m", {}, RuntimeError,
     "relative import '.m' requires source file context\n  relative imports are not available in REPL or -c mode"),
    ("nosuch", {"protocol": "brs"}, FileNotFoundError, "Brisel module not found: 'nosuch'"),
    ("http", {}, FileNotFoundError,
     "native plugin 'libbrisel_http.so' not found (looked in $BRISEL_STDLIB_PATH and the brisel package directory)"),
])
def test_refused_imports(isolated, spec, kwargs, error, message):
    _, load = loader_over(Recorder())
    names = kwargs.pop("names", ())
    with pytest.raises(error) as e:
        load(spec, *names, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("spec", ["./lib/utils.brs", "utils.brs", ".."])
def test_a_bare_import_statement_refuses_a_spec_as_the_assignment_form_does(isolated, spec):
    """The statement's refusal is the loader's text, not advice to write
    `name = import(...)`, which would only fail with that text."""
    with pytest.raises(RuntimeError) as assigned:
        kiln.Pipeline().execute(f'name = import("{spec}")')
    with pytest.raises(RuntimeError) as bare:
        kiln.Pipeline().execute(f'import("{spec}")')
    assert "RuntimeError: " + str(bare.value) == str(assigned.value).split("\n  1 |")[0]


def test_accepted_specs_reach_resolution(isolated):
    _, load = loader_over()
    with pytest.raises(ModuleNotFoundError):
        load("m.PY")
    assert repr(load("os.path")).startswith("<ModuleNamespace 'path' [")


# ---- resolution, the cache and the policy ------------------------------------

def test_brs_wins_over_py_and_a_later_package_over_an_earlier_file(isolated, monkeypatch):
    here = isolated / "here"
    write(here / "m.brs")
    write(here / "m.py", "x = 1\n")
    d1, d2 = isolated / "d1", isolated / "d2"
    write(d1 / "pkg.brs")
    write(d2 / "pkg" / "lib.toml")
    write(d2 / "pkg" / "main.brs")
    monkeypatch.setenv("BRISEL_PATH", f"{d1}:{d2}")
    brs = Recorder()
    _, load = loader_over(brs)
    assert load("m", caller_dir=str(here)).path == str(here / "m.brs")
    assert load("pkg").path == str((d2 / "pkg" / "main.brs").resolve())
    assert load("m", caller_dir=str(here), protocol="py").x == 1


def test_one_module_object_per_file_and_name(isolated, monkeypatch):
    here = isolated / "here"
    write(here / "m.brs")
    write(here / "math.brs")
    brs = Recorder()
    checked = []

    class Policy:
        def check(self, name):
            checked.append(name)
            return True

    _, load = loader_over(brs, Policy())
    first = load("m", caller_dir=str(here))
    assert load("m", caller_dir=str(here)) is first
    assert load(".m", caller_dir=str(here)) is first
    assert len(brs.calls) == 1
    # A Python module imported by name is served from the name cache: no
    # policy question, no look at the math.brs beside the caller.
    math_ns = load("math", protocol="py")
    checked.clear()
    assert load("math", caller_dir=str(here)) is math_ns
    assert checked == [] and len(brs.calls) == 1


def test_policy_refuses_and_must_answer_a_bool(isolated):
    _, load = loader_over(policy=kiln.ModulePolicy("allow", [], ["json"]))
    with pytest.raises(RuntimeError, match=r"^module 'json' blocked by policy$"):
        load("json")
    with pytest.raises(RuntimeError, match=r"^module 'json' blocked by policy$"):
        load(".json", caller_dir=str(isolated))

    class One:
        def check(self, name):
            return 1

    _, load = loader_over(policy=One())
    with pytest.raises(TypeError):
        load("json")


def test_relative_imports_from_meta_and_from_an_empty_directory(isolated, monkeypatch):
    write(isolated / "proj" / "helper.brs")
    pipeline, load = loader_over(Recorder())
    pipeline.set_source_path(str(isolated / "proj" / "main.brs"))
    pipeline.execute("1")
    assert load(".helper").path == str(isolated / "proj" / "helper.brs")
    # META.file without a directory: relative imports look in the current
    # directory.
    monkeypatch.chdir(isolated / "proj")
    pipeline, load = loader_over(Recorder())
    pipeline.set_source_path("main.brs")
    pipeline.execute("1")
    assert load(".helper").path == "helper.brs"
    with pytest.raises(FileNotFoundError, match=r"^relative import '\.nope' not found\n  looked in: $"):
        load(".nope")


def test_system_plugin_aliases(isolated):
    pipeline, load = loader_over(Recorder())
    g = pipeline.globals()
    g["argv"] = ["prog.brs", "x"]
    g["_executable"] = "/usr/bin/brisel"
    ns = load("sys")
    assert (ns.argv, ns.executable) == (["prog.brs", "x"], "/usr/bin/brisel")
    assert load("sys") is ns and repr(load("io")).startswith("<ModuleNamespace 'io' [")
    assert load("sys", protocol="py").maxsize == sys.maxsize
    write(isolated / "sys.brs")
    _, load = loader_over(Recorder())
    assert load("sys", caller_dir=str(isolated)).path == str(isolated / "sys.brs")


# ---- binding names -----------------------------------------------------------

def test_selective_and_wild_imports(isolated):
    write(isolated / "m.py", textwrap.dedent("""\
        f = 1
        h = 2
        a = 3
        _private = 4
        META = 5
        class Bad:
            pass
        """))
    pipeline, load = loader_over()
    g = pipeline.globals()
    assert load("m", "f:g", "h", caller_dir=str(isolated)) is None
    assert (g["g"], g["h"]) == (1, 2)
    for entry, message in [(":g", "empty name in import spec ':g'"), ("f:", "empty alias in import spec 'f:'"),
                           ("", "import name cannot be empty")]:
        with pytest.raises(ValueError) as e:
            load("m", entry, caller_dir=str(isolated))
        assert str(e.value) == message
    # One missing name binds nothing; the module stays cached.
    with pytest.raises(AttributeError, match=r"^module 'm' has no attribute 'missing'$"):
        load("m", "a:first", "missing", caller_dir=str(isolated))
    assert "first" not in g
    assert load("m", "a:b:c", caller_dir=str(isolated)) is None
    assert g["b:c"] == 3

    pipeline, load = loader_over()
    g = pipeline.globals()
    assert load("m", wild=True, caller_dir=str(isolated)) is None
    names = list(g.keys())
    assert {"f", "h", "a", "Bad"} <= set(names)
    assert "_private" not in names and g["META"] != 5


# ---- module namespaces -------------------------------------------------------

def test_module_namespace_surface(isolated):
    ns = kiln.ModuleNamespace("m")
    assert dir(ns) == [] and repr(ns) == "<ModuleNamespace 'm' []>"
    with pytest.raises(AttributeError, match=r"^Module 'm' has no attribute 'x'$"):
        ns.x
    assert ns.__class__ is kiln.ModuleNamespace and callable(ns.__dir__)
    with pytest.raises(TypeError):
        kiln.ModuleNamespace(3)

    names = ["b", "a", "ab"] + [f"n{i}" for i in range(8)]
    source = "\n".join(f"{n} = {i}" for i, n in enumerate(names)) + textwrap.dedent("""
        _hidden = 1
        def __dir__():
            return [*globals(), "broken"]
        def __getattr__(name):
            raise RuntimeError(name)
        """)
    write(isolated / "many.py", source)
    _, load = loader_over()
    ns = load("many", caller_dir=str(isolated))
    listed = sorted(names)
    assert dir(ns) == listed and listed[:3] == ["a", "ab", "b"]
    assert repr(ns) == "<ModuleNamespace 'many' [" + ", ".join(listed[:10]) + ", ... (11 total)]>"
    assert "broken" not in dir(ns)
    # A snapshot: later changes to the module do not show.
    sys.modules[next(k for k in sys.modules if k.startswith("_brisel_local.many."))].a = 99
    assert ns.a == names.index("a")


# ---- Python files and packages -----------------------------------------------

def test_python_files_enter_sys_modules_only_when_they_run(isolated):
    write(isolated / "good.py", "v = 1\n")
    write(isolated / "bad.py", "raise ValueError('boom')\n")
    _, load = loader_over()
    assert load("good", caller_dir=str(isolated)).v == 1
    assert f"_brisel_local.good.{(isolated / 'good.py').resolve()}" in sys.modules
    with pytest.raises(ValueError, match="boom"):
        load("bad", caller_dir=str(isolated))
    assert not [k for k in sys.modules if k.startswith("_brisel_local.bad.")]


@pytest.mark.parametrize("manifest, files, expect", [
    ("", {"main.brs": ""}, "main.brs"),
    ("lib = 5\n", {"main.brs": ""}, "main.brs"),
    ('[lib]\nentry = "src/start.brs"\n', {"src/start.brs": ""}, "src/start.brs"),
    ('[lib]\nentry = "../outside.brs"\n', {}, ValueError("package 'pkg': entry point '../outside.brs' "
                                                         "escapes package directory")),
    ('[lib]\nentry = "link.brs"\n', {}, ValueError("package 'pkg': entry point 'link.brs' escapes package directory")),
    ('[lib]\nentry = "gone.brs"\n', {}, FileNotFoundError("package 'pkg': entry point 'gone.brs' not found in {pkg}")),
    ("lib = [", {}, ValueError("invalid lib.toml in 'pkg': ")),
])
def test_packages(isolated, manifest, files, expect):
    pkg = isolated / "pkg"
    write(pkg / "lib.toml", manifest)
    write(isolated / "outside.brs")
    (pkg / "link.brs").symlink_to(isolated / "outside.brs")
    for name, text in files.items():
        write(pkg / name, text)
    brs = Recorder()
    _, load = loader_over(brs)
    if isinstance(expect, Exception):
        with pytest.raises(type(expect)) as e:
            load("pkg", caller_dir=str(isolated))
        assert str(e.value).startswith(str(expect).format(pkg=pkg))
        assert brs.calls == []
        return
    module = load("pkg", caller_dir=str(isolated))
    assert brs.calls == [(str((pkg / expect).resolve()), "pkg")] and module.name == "pkg"


def test_package_exports(isolated):
    write(isolated / "pkg" / "lib.toml", '[lib.exports]\ninclude = ["f", 3, "missing"]\n')
    write(isolated / "pkg" / "main.brs")
    _, load = loader_over(Recorder(f=7, g=8))
    ns = load("pkg", caller_dir=str(isolated))
    assert repr(ns) == "<ModuleNamespace 'pkg' [f]>" and ns.f == 7


def test_source_file_without_brs_loader(isolated):
    write(isolated / "m.brs")
    _, load = loader_over()
    with pytest.raises(RuntimeError, match=r"^no \.brs loader available \(brs_loader callback not set\)$"):
        load("m", caller_dir=str(isolated))


# ---- extension hooks ---------------------------------------------------------

def test_extension_hook_gets_a_proxy_over_the_globals(isolated):
    write(isolated / "ext.py", textwrap.dedent("""\
        seen = []
        def register(ctx):
            seen.append(ctx)
            ctx.globals["from_ext"] = 41
        __brisel_extension__ = {"register": register, "name": "ext"}
        """))
    write(isolated / "notext.py", "__brisel_extension__ = [1]\nran = False\n")
    context = types.SimpleNamespace(globals={}, _extensions={}, flavour="ast")
    pipeline, load = loader_over(context=context)
    ns = load("ext", caller_dir=str(isolated))
    (proxy,) = ns.seen
    assert type(proxy).__name__ == "ExtensionContextProxy" and not hasattr(kiln, "ExtensionContextProxy")
    assert pipeline.globals()["from_ext"] == 41 and context.globals["from_ext"] == 41
    assert proxy._extensions is context._extensions and "ext" in context._extensions
    assert proxy.flavour == "ast"
    assert load("notext", caller_dir=str(isolated)).ran is False

    _, load = loader_over()
    (proxy,) = load("ext", caller_dir=str(isolated)).seen
    with pytest.raises(AttributeError, match=r"^'ExtensionContextProxy' object has no attribute 'flavour'$"):
        proxy.flavour


# ---- the object itself -------------------------------------------------------

def test_pickles_as_none_and_stays_on_its_thread(isolated):
    _, load = loader_over()
    assert pickle.loads(pickle.dumps(load)) is None
    with pytest.raises(TypeError):
        kiln.ImportLoader({})
    caught = []

    def other():
        try:
            load("math")
        except BaseException as e:  # the binding's panic exception
            caught.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert caught == ["_kiln::loader::ImportLoader is unsendable, but sent to another thread"]


def test_a_nested_import_on_the_same_loader_is_refused(isolated):
    holder = {}

    def brs(path, name):
        return holder["load"]("math")

    write(isolated / "m.brs")
    _, holder["load"] = loader_over(brs)
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        holder["load"]("m", caller_dir=str(isolated))


def test_dropped_pipelines_take_their_loaders_with_them():
    def loaders():
        return sum(1 for o in gc.get_objects() if type(o) is kiln.ImportLoader)

    gc.collect()
    before = loaders()
    for _ in range(3):
        kiln.Pipeline().execute("x = 1")
    gc.collect()
    # Loaders left by earlier tests may go too; none of these three stays.
    assert loaders() <= before


def test_a_host_loader_outliving_its_program_still_loads_but_binds_nothing():
    p = kiln.Pipeline()
    p.execute("x = 1")
    loader = p.globals()["import"]
    del p
    gc.collect()
    with pytest.raises(RuntimeError, match=r"^the globals of this loader are gone$"):
        loader("math", "pi")
    assert loader("math").pi == math.pi


# ---- programs ----------------------------------------------------------------

def test_pipeline_imports_python_modules():
    assert kiln.Pipeline().execute('m = import("math")\nm.sqrt(4.0)') == 2.0


def test_a_program_uses_functions_and_structs_of_a_module_beside_it(tmp_path):
    write(tmp_path / "shapes" / "util.brs", textwrap.dedent("""\
        struct Point {
          x: int
          y: int
          sum(self) => { self.x + self.y }
        }
        base = 10
        add = (a, b) => { a + b + base }
        mk = (a) => { Point(a, a * 2) }
        """))
    write(tmp_path / "shapes" / "geo" / "lib.toml", "")
    write(tmp_path / "shapes" / "geo" / "main.brs", 'u = import("..util")\narea = (p) => { p.x * u.mk(p.y).y }\n')
    main = write(tmp_path / "shapes" / "main.brs", textwrap.dedent("""\
        u = import(".util")
        g = import(".geo")
        import(".util", "add", "Point:P")
        p = u.mk(4)
        print([u.add(1, 2), p.sum(), u.Point(5, 6).sum(), add(2, 3), P(1, 1).sum(), u.base, g.area(P(2, 3))])
        """))
    out = subprocess.run([sys.executable, "-m", "brisel", "run", str(main)], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == "[13, 12, 11, 15, 2, 10, 12]\n"


def test_a_module_that_imports_itself_again_is_refused(tmp_path):
    write(tmp_path / "a.brs", 'b = import(".b")\nx = 1\n')
    write(tmp_path / "b.brs", 'a = import(".a")\n')
    main = write(tmp_path / "main.brs", 'a = import(".a")\na.x\n')
    pipeline = kiln.Pipeline()
    pipeline.set_source_path(str(main))
    with pytest.raises(RuntimeError) as e:
        pipeline.execute(main.read_text())
    assert f"ImportError: circular import of module 'a' ({tmp_path / 'a.brs'})" in str(e.value)
    assert str(e.value).count("error in module") == 2
