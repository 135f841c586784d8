"""BriselMethod binds the function it wraps when read through an instance;
the bound method prepends the instance on call. Struct, enum and super-proxy
attribute reads are covered by the C++ tests (they need registry objects)."""

import gc
import weakref

import pytest

import brisel._kiln as kiln


def record(*args, **kwargs):
    return args, kwargs


class Holder:
    method = kiln.BriselMethod(record)


def test_get_without_instance_gives_the_function_itself():
    m = kiln.BriselMethod(func=record)
    assert m.__get__(None, Holder) is record
    assert Holder.method is record
    assert m.func is record and repr(m) == "<BriselMethod>"


def test_bound_method_prepends_the_instance():
    obj = object()
    bound = kiln.BriselMethod(record).__get__(obj, Holder)
    assert type(bound) is kiln.BoundBriselMethod
    assert bound(1, k=2) == ((obj, 1), {"k": 2})
    assert bound.func is record and bound.instance is obj
    assert repr(bound) == "<BoundBriselMethod>"
    h = Holder()
    assert h.method() == ((h,), {})
    # identity comparison and hashing: two reads are two objects
    assert h.method != h.method and hash(bound) == hash(bound)


def test_errors_propagate_and_arguments_are_checked():
    def boom(self):
        raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        kiln.BriselMethod(boom).__get__(1, None)()
    with pytest.raises(TypeError):
        kiln.BriselMethod()
    with pytest.raises(TypeError):
        kiln.BriselMethod(record, record)
    with pytest.raises(TypeError):
        kiln.BoundBriselMethod()
    with pytest.raises(TypeError):
        kiln.BriselMethod(record)(1)


def test_cycles_through_bound_methods_are_collected():
    class Node:
        pass

    node = Node()
    node.bound = kiln.BriselMethod(record).__get__(node, Node)
    node.unbound = kiln.BriselMethod(node)
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None
