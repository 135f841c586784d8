"""HotLoopDetector, TraitRegistry and the object-table debug functions."""

import gc
import os
import subprocess
import sys

import pytest

import brisel._kiln as kiln


def test_detector_becomes_hot_once_and_never_after_compiled():
    d = kiln.HotLoopDetector(threshold=3)
    assert [d.record_call("f") for _ in range(4)] == [False, False, True, False]
    assert d.is_hot("f") and not d.is_compiled("f")
    assert d.record_call("g") is False
    d.mark_compiled("f")
    assert (d.is_hot("f"), d.is_compiled("f"), d.record_call("f")) == (False, True, False)
    assert d.get_stats() == {"total_functions_tracked": 2, "hot_functions": 0, "compiled_functions": 1}
    assert list(d.get_stats()) == ["total_functions_tracked", "hot_functions", "compiled_functions"]


def test_detector_reset_clears_compiled_keys_and_keeps_threshold():
    d = kiln.HotLoopDetector(2)
    d.record_call("f")
    d.record_call("f")
    d.mark_compiled("f")
    assert d.reset() is None
    assert d.get_stats() == {"total_functions_tracked": 0, "hot_functions": 0, "compiled_functions": 0}
    assert not d.is_compiled("f")
    assert [d.record_call("f"), d.record_call("f")] == [False, True]


@pytest.mark.parametrize("threshold, hot_at", [(None, 100), (0, 1), (1, 1)])
def test_detector_thresholds(threshold, hot_at):
    d = kiln.HotLoopDetector() if threshold is None else kiln.HotLoopDetector(threshold=threshold)
    calls = [d.record_call("k") for _ in range(hot_at + 1)]
    assert calls.index(True) == hot_at - 1 and calls.count(True) == 1


@pytest.mark.parametrize("call, name", [
    (lambda: kiln.HotLoopDetector(None), "threshold"),
    (lambda: kiln.HotLoopDetector(-1), "threshold"),
    (lambda: kiln.HotLoopDetector(2**32), "threshold"),
    (lambda: kiln.HotLoopDetector().record_call(1), "func_id"),
    (lambda: kiln.HotLoopDetector().is_hot(b"f"), "func_id"),
])
def test_detector_argument_errors_name_the_argument(call, name):
    with pytest.raises((TypeError, OverflowError)) as err:
        call()
    assert f"'{name}'" in "".join(getattr(err.value, "__notes__", [])) + str(err.value)


def test_detector_docstrings():
    d = kiln.HotLoopDetector
    assert d.__text_signature__ == "(threshold=...)"
    assert d.record_call.__doc__ == "Record a function call. Returns true if function just became hot."
    assert d.get_stats.__doc__ == "Get profiling statistics."


def test_trait_registry_is_empty():
    r = kiln.TraitRegistry()
    assert (r.len(), r.is_empty(), r.clear(), r.len()) == (0, True, None, 0)
    assert kiln.TraitRegistry.__doc__ == "Registry for trait definitions."
    assert kiln.TraitRegistry.__module__ == "builtins"


FRESH = "import brisel._kiln as k; print(k._debug_live_counts(), k._debug_slots_for_ptr(0))"


def test_fresh_process_has_an_empty_table():
    out = subprocess.run([sys.executable, "-c", FRESH], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "(0, 0, 0, 0, 0) (0, 0)\n"), out.stderr[-2000:]


@pytest.fixture
def collector_held():
    # The table is process-wide: a collection that frees other tests' garbage
    # in the middle would move the counts compared below.
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_slots_of_an_object_held_by_a_code_object(collector_held):
    held = object()
    before = kiln._debug_live_counts()
    code = kiln.CodeObject(((1, 0),), (held,), (), 0, (), {}, 0, (), "f", (), -1)
    assert kiln._debug_slots_for_ptr(id(held)) == (1, 1)
    assert kiln._debug_slots_for_ptr(id(object())) == (0, 0)
    rows = [r for r in kiln._debug_live_slot_types() if r[2] == "object"]
    assert len(rows) >= 1 and all(isinstance(r[0], int) and r[1] >= 1 for r in rows)
    del code
    assert kiln._debug_slots_for_ptr(id(held)) == (0, 0)
    assert kiln._debug_live_counts() == before


@pytest.mark.parametrize("fn", [kiln._debug_slots_for_ptr, kiln._debug_set_table_trace_ptr])
def test_pointer_argument_errors(fn):
    with pytest.raises((TypeError, OverflowError)) as err:
        fn(-1 if fn is kiln._debug_slots_for_ptr else "x")
    assert "'ptr'" in "".join(getattr(err.value, "__notes__", [])) + str(err.value)


TRACE = """
import brisel._kiln as k
held = object()
k._debug_set_table_trace_ptr(id(held))
c = k.CodeObject(((1, 0),), (held,), (), 0, (), {}, 0, (), "f", (), -1)
k._debug_set_table_trace_ptr(0)
del c
"""


def test_trace_ptr_arms_and_disarms_the_ledger():
    # The call wins over an environment target read only at the first event.
    env = dict(os.environ, BRISEL_TABLE_TRACE_PTR="0x10")
    out = subprocess.run([sys.executable, "-c", TRACE], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    events = [line for line in out.stderr.splitlines() if line.startswith("TBLT ")]
    assert events and all("release" not in e for e in events), out.stderr[-2000:]
