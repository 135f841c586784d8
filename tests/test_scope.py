"""Scope: the flat scope with its frame stack, write-through of module names
read inside function frames, tokens, item access and the pickle state."""

import copy
import pickle

import pytest

from brisel._kiln import Scope


def module_scope():
    s = Scope()
    s.set("x", 1)
    s.set("y", 2)
    return s


def test_block_frame_shadows_and_pop_restores_after_the_others():
    s = module_scope()
    s.push_frame()
    s.set("x", 3)
    assert s["x"] == 3 and s.depth() == 2
    s.pop_frame()
    assert s["x"] == 1 and s.depth() == 1
    assert list(s.items()) == ["y", "x"]


def test_a_frame_of_many_names_pops_in_the_same_order():
    # Past a handful of names a frame finds its names through an index; the
    # pop still gives each removed binding's place to the last one, and the
    # hidden values come back after the others.
    s = Scope({f"g{i}": i for i in range(5)})
    s.push_frame()
    for i in range(20):
        s.set(f"l{i}", i)
    s.set("g1", "hid")
    s.set("g3", "hid")
    s.pop_frame()
    assert list(s.items().items()) == [("g0", 0), ("g4", 4), ("g2", 2), ("g1", 1), ("g3", 3)]


def test_names_given_as_fresh_strs_find_their_own_bindings():
    # A str made and dropped on each turn often comes back at the address
    # of the one before: each must still name its own text.
    s = Scope()
    for i in range(300):
        s.update({"v" + str(i): i})
    assert [s.get("v" + str(i)) for i in range(300)] == list(range(300))
    s.push_frame_with_captures({"w" + str(i): i for i in range(3)})
    assert s.get("w2") == 2 and s.get("v7") == 7


def test_block_assignment_updates_in_place_and_new_names_go():
    s = Scope({"x": 1})
    s.push_frame()
    s._set("x", 2)
    s._set("fresh", 0)
    s.pop_frame()
    assert s.get("x") == 2 and not s.contains("fresh")


@pytest.mark.parametrize("read, after_pop", [
    (None, 1),                                   # no read: the function frame takes g over
    (lambda s: s.resolve("g"), 5),               # read first: writes through
    (lambda s: s.get("g"), 5),
    (lambda s: s["g"], 5),
    (lambda s: s.contains("g"), 1),              # contains is not a read
])
def test_function_frame_write_through_after_a_read(read, after_pop):
    s = Scope({"g": 1})
    s.push_frame_with_captures({})
    if read:
        read(s)
    s._set("g", 5)
    assert s["g"] == 5
    s.pop_frame()
    assert s["g"] == after_pop


def test_read_and_write_in_different_blocks_of_one_function():
    s = Scope({"g": 1})
    s.push_frame_with_captures({})
    s.push_frame()
    s.get("g")
    s.pop_frame()
    s.push_frame()
    s._set("g", 7)
    s.pop_frame()
    s.pop_frame()
    assert s["g"] == 7


def test_callee_sees_caller_locals_and_cannot_change_them():
    s = Scope({"g": 1})
    s.push_frame_with_captures({})
    s.set("local", "caller")
    s.push_frame_with_captures({})
    assert s.get("local") == "caller"
    s._set("local", "callee")
    s.pop_frame()
    assert s["local"] == "caller"


def test_captures_params_and_sync():
    s = Scope()
    captured = {"n": 1, "p": 10, "gone": 0}
    s.push_frame_with_captures(captured)
    s._set_param("p", 99)
    s._set("n", 2)
    s._set("q", 3)
    assert s.snapshot() == {"n": 2, "p": 99, "gone": 0, "q": 3}
    assert sorted(s._modified_names()) == ["n", "q"]
    s.sync_to_captures(captured)
    assert captured == {"n": 2, "p": 10, "gone": 0}
    s.pop_frame()
    assert s.items() == {}


def test_tokens_depth_and_frame_queries():
    s = Scope({"a": 1})
    assert s.current_frame_token() == 1 and s.owner_frame("a") == 0 and s.owner_frame("b") is None
    s.push_frame()
    assert s.current_frame_token() == 2
    s.set("b", 2)
    assert s.current_frame_names() == ["b"] and s.owner_frame("b") == 1
    s.pop_frame()
    s.push_frame()
    assert s.current_frame_token() == 3
    s.pop_frame()
    s.pop_frame()  # the module frame stays
    assert s.depth() == 1 and s["a"] == 1
    assert s.snapshot() == {}


def test_set_existing_and_get_of_none():
    s = Scope({"a": None})
    assert s.set_existing("a", 1) is True and s["a"] == 1
    assert s.set_existing("zz", 1) is False and not s.contains("zz")
    s.set("n", None)
    assert s.get("n") is None and s.contains("n") and s.get("missing") is None


def test_item_access_errors():
    s = Scope()
    with pytest.raises(NameError, match=r"^name 'x' is not defined$"):
        s["x"]
    with pytest.raises(NameError, match="name 'x' is not defined"):
        s._resolve("x")
    s["x"] = 1
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del s["x"]
    assert s["x"] == 1
    for bad in (lambda: s[1], lambda: s.get(1), lambda: Scope(5), lambda: Scope({1: 2})):
        with pytest.raises(TypeError):
            bad()


def test_state_of_a_module_scope():
    assert Scope({"a": 1}).__getstate__() == {
        "symbols": {"a": 1}, "frame_names": [["a"]], "shadow_stack": [[("a", None)]],
        "modified_names": [[]], "param_names": [[]],
    }
    assert list(Scope().__getstate__()) == ["symbols", "frame_names", "shadow_stack", "modified_names",
                                            "param_names"]


def test_pickle_round_trip_keeps_frames_order_and_pops():
    s = module_scope()
    s.push_frame()
    s.set("x", 3)
    s.set("z", 4)
    s.push_frame()
    s.push_frame()
    t = pickle.loads(pickle.dumps(s))
    assert t.depth() == s.depth() == 4
    assert list(t.items()) == list(s.items()) and t.current_frame_names() == s.current_frame_names()
    assert t.current_frame_token() == 4  # the copy counts its own tokens
    for scope in (s, t):
        scope.pop_frame()
        scope.pop_frame()
        scope.pop_frame()
    assert list(t.items()) == list(s.items()) == ["y", "x"] and t["x"] == 1


def test_shadowed_none_survives_pickling():
    s = Scope({"x": None})
    s.push_frame()
    s.set("x", 5)
    for t in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        t.pop_frame()
        assert t.contains("x") and t["x"] is None
    # an entry of two items still means "no saved value"
    u = Scope()
    u.__setstate__({"symbols": {"x": 5}, "frame_names": [[], ["x"]], "shadow_stack": [[], [("x", None)]],
                    "modified_names": [[], []], "param_names": [[], []]})
    u.pop_frame()
    assert not u.contains("x")


@pytest.mark.parametrize("patch, error", [
    ({"shadow_stack": [[("a",)]]}, IndexError),
    ({"frame_names": [5]}, TypeError),
    ({"symbols": [1]}, TypeError),
    ({"frame_names": []}, ValueError),
])
def test_bad_states_are_refused_and_change_nothing(patch, error):
    s = Scope({"keep": 1})
    state = {**Scope({"a": 1}).__getstate__(), **patch}
    with pytest.raises(error):
        s.__setstate__(state)
    with pytest.raises(KeyError):
        s.__setstate__({"symbols": {}})
    assert s.items() == {"keep": 1} and s.depth() == 1


def test_a_changing_call_from_inside_a_read_is_refused():
    s = Scope()

    class Key(str):
        def __hash__(self):
            s.set("other", 1)
            return str.__hash__(self)

    captured = {Key("k"): 1}
    s.set("k", 2)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        s.sync_to_captures(captured)
