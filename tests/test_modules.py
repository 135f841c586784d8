"""The three extension modules import and follow their module definitions."""

import subprocess
import sys
import textwrap

import pytest

MODULES = ["brisel._kiln", "brisel._repl", "brisel.brisel_sys"]


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("name", MODULES)
def test_import_creates_no_thread_and_no_file(name, tmp_path):
    out = run_fresh(f"""
        import os, threading
        before_fds = set(os.listdir('/proc/self/fd'))
        before_threads = len(os.listdir('/proc/self/task'))
        import importlib, sysconfig
        m = importlib.import_module({name!r})
        assert m.__file__.endswith(sysconfig.get_config_var('EXT_SUFFIX')), m.__file__
        assert m.__spec__ is not None
        # multi-phase initialisation: the definition is kept by the module
        assert threading.active_count() == 1
        assert len(os.listdir('/proc/self/task')) == before_threads
        print(len(set(os.listdir('/proc/self/fd')) - before_fds))
    """)
    assert out.strip() == "0"


def test_multi_phase_module_executes_twice():
    # Multi-phase modules can be created twice: a second module object from
    # the same definition is independent of the first.
    out = run_fresh("""
        import importlib.util, brisel._kiln as k
        spec = importlib.util.find_spec('brisel._kiln')
        m2 = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m2)
        print(m2 is not k, type(m2.__all__).__name__)
    """)
    assert out.split() == ["True", "list"]
