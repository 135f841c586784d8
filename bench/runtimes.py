"""The runtimes the suite compares: Brisel first, then its peers.

One table: each entry says which file of a program it runs, the command line
that runs that file as a whole process, and whether a failure to run is a
fault of the suite (a peer) or only makes the column "n/a" (Brisel, whose
pipeline may not run every program yet).
"""

import os
import shutil
import subprocess
from dataclasses import dataclass


@dataclass(frozen=True)
class Runtime:
    name: str        # column heading
    suffix: str      # file suffix of the program version it runs
    argv: tuple      # command line before the file name
    env: dict        # environment of the process
    may_fail: bool   # a failure is shown as "n/a" instead of failing the run
    missing: str     # why it cannot run at all, or ""
    fresh_cache: bool = False  # each run gets an empty cache directory (XDG_CACHE_HOME)


def _clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "BRISEL_NATIVE_DIR")}
    env.update(extra or {})
    return env


def _brisel(root, python, extra_env=None, name="brisel", options=(), fresh_cache=False):
    missing = ""
    marker = os.path.join(root, "python", "brisel", ".native-build")
    try:
        with open(marker, encoding="utf-8") as f:
            build = f.read().strip()
    except OSError:
        build = ""
    if not build:
        missing = "the native modules are not staged (run ./dev build Release)"
    elif build != "Release":
        missing = f"the staged native modules are the {build} build, not Release"
    env = {"PYTHONPATH": os.path.join(root, "python")}
    env.update(extra_env or {})
    return Runtime(name, ".brs", (python, "-m", "brisel", "run") + tuple(options), _clean_env(env), True, missing,
                   fresh_cache)


def _program(name, binary, suffix):
    path = shutil.which(binary)
    missing = "" if path else f"{binary} is not installed (bench/install-peers)"
    return Runtime(name, suffix, (path or binary,), _clean_env(), False, missing)


def runtimes(root):
    python = os.path.join(root, ".venv", "bin", "python")
    cpython_missing = "" if os.access(python, os.X_OK) else "the project's .venv is missing (run tools/setup)"
    return [
        _brisel(root, python),
        # The tree-walking executor: shown against CPython, not as a peer.
        _brisel(root, python, name="ast", options=("-x", "ast")),
        Runtime("cpython", ".py", (python,), _clean_env(), False, cpython_missing),
        _program("lua5.4", "lua5.4", ".lua"),
        _program("luajit", "luajit", ".lua"),
    ]


def jit_runtimes(root, cache_dir):
    """The JIT section's runtimes: Brisel with its trace JIT off, on with
    its trace and code caches warm (in `cache_dir`, shared by the runs, so
    that the runs after the first start from what the first one cached) and
    on with them cold (an empty cache directory for each run), then CPython
    and LuaJIT (for the numeric programs' own table)."""
    python = os.path.join(root, ".venv", "bin", "python")
    everything = {rt.name: rt for rt in runtimes(root)}
    off = _brisel(root, python, {"BRISEL_OPTIMIZE": "jit:off", "XDG_CACHE_HOME": cache_dir})
    warm = _brisel(root, python, {"BRISEL_OPTIMIZE": "jit:on", "XDG_CACHE_HOME": cache_dir}, "brisel jit")
    cold = _brisel(root, python, {"BRISEL_OPTIMIZE": "jit:on"}, "brisel jit cold", fresh_cache=True)
    return [off, warm, cold, everything["cpython"], everything["luajit"]]


def error_line(stderr):
    """The line of a failed process's standard error that says what failed:
    the last line of a Python traceback, else the first line (a Brisel error
    is one line followed by a source snippet)."""
    lines = [l for l in stderr.strip().splitlines() if l.strip()]
    if not lines:
        return "no message"
    return lines[-1] if lines[0].startswith("Traceback") else lines[0]


def section_output(name, args, timeout, env=None):
    """(text, fault) of a bench section that runs as a process of its own:
    its standard output, or a line saying why there is none (fault, naming
    the section, set when the process failed)."""
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return f"n/a: timed out after {timeout:g} s", None
    if proc.returncode != 0:
        reason = f"exit status {proc.returncode}: {error_line(proc.stderr)}"
        return f"n/a: {reason}", f"{name}: {reason}"
    return proc.stdout.rstrip("\n"), None
