"""A pipeline takes part in cycle collection through everything its executor
keeps, and a dropped pipeline gives back every object-table handle."""

import gc
import weakref

import brisel._kiln as kiln


class Holder:
    pass


def live():
    gc.collect()
    return kiln._debug_live_counts()


def test_dropped_pipelines_release_their_builtins():
    before = live()
    for _ in range(1000):
        kiln.Pipeline().execute("x = 1")
    assert live() == before
    p = kiln.Pipeline()
    p.execute("x = 1")
    p.reset()
    assert live() == before


def held_in_a_cycle(source):
    """A pipeline whose globals hold a Python object holding the pipeline."""
    p = kiln.Pipeline()
    h = Holder()
    h.p = p
    p.set_global("h", h)
    p.execute(source)
    return weakref.ref(h), p.globals()


def test_cycle_through_the_globals_is_collected():
    before = live()
    for source in ["x = 1", "f = (x) => { x }\nk = [h]", "g = () => { h }"]:
        ref, proxy = held_in_a_cycle(source)
        assert ref() is not None
        gc.collect()
        assert ref() is None, source
        assert len(proxy) == 0  # a proxy taken before sees the emptied map
        del proxy
    assert live() == before


def test_cycle_through_a_closure_is_collected():
    p = kiln.Pipeline()
    h = Holder()
    h.p = p
    p.set_global("h", h)
    p.execute("make = (v) => { () => { v } }\nkeep = make(h)")
    p.execute("h = None")
    ref = weakref.ref(h)
    del p, h
    gc.collect()
    assert ref() is None


def test_a_pipeline_in_use_keeps_working_after_a_collection():
    p = kiln.Pipeline()
    p.execute("f = (x) => { x + 1 }")
    gc.collect()
    assert p.execute("f(1)") == 2
