"""The Python IR node classes of brisel._kiln: construction, fields,
setters, equality, hashing, text forms and pickling."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

import brisel._kiln as k
from brisel.semantic.opcode import OpCode


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


class Boom:
    """An object whose equality raises."""

    def __eq__(self, other):
        raise ZeroDivisionError("boom")

    __hash__ = object.__hash__


# ---- Op ----------------------------------------------------------------------

@pytest.mark.parametrize("ident, number", [
    (5, 5),
    (True, 1),
    (OpCode.ADD, 1),
    (9999, 9999),
    (-3, -3),
    ("or", OpCode.OR),
    ("BOOL_OR", OpCode.OR),
    ("Or", OpCode.OR),
    ("inv", OpCode.BNOT),
    ("Bit_Xor", OpCode.BXOR),
    ("set_local", OpCode.SET_LOCALS),
    ("set_locals", OpCode.SET_LOCALS),
    ("add", OpCode.ADD),
    ("op_if", OpCode.OP_IF),
])
def test_op_ident_resolution(ident, number):
    op = k.Op(ident)
    assert op.ident == number and type(op.ident) is int and op.get_ident() == number


@pytest.mark.parametrize("ident, exc, text", [
    (2**40, TypeError, "ident must be either an integer opcode or a string opcode name"),
    (1.5, TypeError, "ident must be either an integer opcode or a string opcode name"),
    (None, TypeError, "ident must be either an integer opcode or a string opcode name"),
    ("frobnicate", AttributeError, "FROBNICATE"),
])
def test_op_ident_refused(ident, exc, text):
    with pytest.raises(exc, match=text):
        k.Op(ident)


def test_op_defaults_and_stored_objects():
    op = k.Op(5)
    assert op.args == () and op.kwargs == {} and op.tail is False and op.is_tail() is False
    assert (op.start_byte, op.end_byte) == (-1, -1)
    assert k.Op(5).kwargs is not k.Op(5).kwargs
    args, kwargs = [1], {"a": 2}
    op = k.Op(5, args, kwargs, start_byte=3, end_byte=None)
    assert op.args is args and op.get_args() is args and op.get_kwargs() is kwargs
    assert (op.start_byte, op.end_byte) == (3, -1)


def test_op_positions_are_checked_before_ident():
    with pytest.raises(TypeError) as e:
        k.Op(1.5, start_byte="x")
    assert "while processing 'start_byte'" in notes(e)
    with pytest.raises(OverflowError):
        k.Op("nonsense", end_byte=2**70)


def test_op_equality_ignores_tail_and_positions():
    a = k.Op(1, (1, 2), {"k": 3}, 5, 9)
    b = k.Op(1, (1, 2), {"k": 3})
    b.tail = True
    assert a == b and not (a != b)
    assert k.Op(1) != k.Op(2) and not (k.Op(1) == k.Op(2))
    assert k.Op(1, (1,)) != k.Op(1, (2,))
    assert k.Op(1, (), {"a": 1}) != k.Op(1, (), {"a": 2})
    # different opcodes never look at the arguments
    assert k.Op(1, (Boom(),)) != k.Op(2, (Boom(),))
    # unequal arguments never compare the keywords
    assert k.Op(1, (1,), {"x": Boom()}) != k.Op(1, (2,), {"x": Boom()})
    with pytest.raises(ZeroDivisionError):
        k.Op(1, (Boom(),)) == k.Op(1, (Boom(),))


def test_op_against_other_objects_and_ordering():
    op = k.Op(1)
    assert (op == 1) is False and (op != 1) is True and op == op
    for cmp in (lambda: op < k.Op(1), lambda: op >= k.Op(2), lambda: op < 5):
        with pytest.raises(TypeError, match="^Not implemented$"):
            cmp()
    with pytest.raises(TypeError):
        hash(op)


def test_op_setters():
    op = k.Op(1)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted") as e:
        op.ident = 2**40
    assert "while processing 'ident'" in notes(e)
    assert op.ident == 1
    with pytest.raises(TypeError) as e:
        op.tail = 1
    assert "while processing 'tail'" in notes(e) and op.tail is False
    op.tail = True
    assert op.is_tail() is True
    op.tail = False
    assert op.tail is False
    new_args = [1, 2]
    op.args = new_args
    assert op.args is new_args
    op.start_byte, op.end_byte = 4, 8
    assert (op.start_byte, op.end_byte) == (4, 8)
    with pytest.raises(TypeError) as e:
        op.end_byte = "x"
    assert "while processing 'end_byte'" in notes(e) and op.end_byte == 8
    with pytest.raises(AttributeError, match="property has no deleter"):
        del op.args


def test_op_borrow_conflicts():
    op = k.Op(1)

    class Rewrites:
        """Assigns to the node while it is being compared (shared borrow held)."""

        def __eq__(self, other):
            op.args = ()
            return True

        __hash__ = object.__hash__

    op.args = (Rewrites(),)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        op == k.Op(1, (0,))

    class ReadsDuringSetstate(str):
        """A state key whose comparison runs while __setstate__ holds the
        node exclusively."""

        def __eq__(self, other):
            op.ident
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    victim = k.Op(1)
    op = victim
    state = {ReadsDuringSetstate("ident"): 2, "args": (), "kwargs": {}, "tail": False,
             "start_byte": 0, "end_byte": 0}
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        victim.__setstate__(state)
    assert victim.ident == 1


def test_op_repr_and_its_fallback(monkeypatch):
    assert repr(k.Op(1, [1], {"a": 2})) == "<Op ADD [1] {'a': 2}>"
    assert repr(k.Op(9999)) == "<Op 9999 () {}>"
    assert repr(k.Op(-2)) == "<Op -2 () {}>"
    op = k.Op(1)
    monkeypatch.setitem(sys.modules, "brisel.semantic.opcode", None)
    assert repr(op) == "<Op 1 () {}>"
    with pytest.raises(ImportError):
        k.Op("add")


def test_op_subclass_keeps_behaviour():
    class MyOp(k.Op):
        pass

    op = MyOp("add", (1,))
    op.extra = "x"
    assert op.ident == OpCode.ADD and op == k.Op(1, (1,)) and op.extra == "x"
    with pytest.raises(TypeError):
        class Bad(k.Params):
            pass


# ---- Ref, Lvalue, Identifier --------------------------------------------------

def test_ref_fields_equality_and_text():
    r = k.Ref("x", 3, 4)
    assert (r.ident, r.start_byte, r.end_byte) == ("x", 3, 4)
    assert r == k.Ref("x") and r != k.Ref("y") and not (r != k.Ref("x", 9, 9))
    assert (r == "x") is False and (r != "x") is True
    assert repr(r) == "<Ref x>" and repr(k.Ref()) == "<Ref >"
    assert (k.Ref().ident, k.Ref().start_byte, k.Ref().end_byte) == ("", -1, -1)
    with pytest.raises(TypeError):
        r < k.Ref("y")
    with pytest.raises(AttributeError):
        r.ident = "y"
    with pytest.raises(TypeError) as e:
        k.Ref(start_byte=None)
    assert "while processing 'start_byte'" in notes(e)
    with pytest.raises(TypeError):
        k.Ref(5)


@pytest.mark.parametrize("cls", [k.Lvalue, k.Identifier])
def test_name_classes(cls):
    n = cls("total")
    assert str(n) == repr(n) == n.value == "total"
    assert n == "total" and "total" == n and n != "other" and (n == 5) is False
    assert n == cls("total") and n != cls("x")
    with pytest.raises(TypeError):
        n < cls("z")
    with pytest.raises(TypeError) as e:
        cls(5)
    assert "while processing 'value'" in notes(e)
    assert (cls("") == "") is True


def test_lvalue_never_equals_identifier():
    assert k.Lvalue("x") != k.Identifier("x") and not (k.Identifier("x") == k.Lvalue("x"))


HASH_SCRIPT = "import brisel._kiln as k; print(hash(k.Identifier('x')), hash(k.Ref('café')))"


def test_text_hash_is_stable_and_shared():
    texts = ["x", "", "café", "a longer name with spaces"]
    for t in texts:
        h = hash(k.Identifier(t))
        assert h == hash(k.Lvalue(t)) == hash(k.Ref(t, 1, 2)) == hash(k.Ref(t)) != -1
    assert hash(k.Identifier("x")) != hash("x")
    runs = set()
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", HASH_SCRIPT], env=env, capture_output=True,
                             text=True, check=True)
        runs.add(out.stdout)
    assert runs == {f"{hash(k.Identifier('x'))} {hash(k.Ref('café'))}\n"}


# ---- Params, Call, TailCall, Member, CallMember, SetAttrTarget ----------------

def test_params_and_call_argument_rules():
    t = (1, 2)
    assert k.Params(args=t).args is t
    assert k.Params([1]).args == ([1],) and k.Call(len, [1]).args == ([1],)
    assert k.Params().args == () and k.Params().kwargs == {}
    assert k.Params().kwargs is not k.Params().kwargs
    kw = {"a": 1}
    assert k.Params(None, kw).kwargs is kw
    call = k.Call(len)
    assert (call.func, call.args, call.kwargs) == (len, (), {})
    assert (call.start_byte, call.end_byte) == (-1, -1)
    call.start_byte = 7
    assert call.start_byte == 7
    assert k.TailCall().func is None and k.TailCall(len, 1, 2).kwargs == 2
    with pytest.raises(AttributeError):
        k.TailCall().func = len


def test_member_chain_classes():
    cm = k.CallMember("m")
    assert isinstance(cm, k.Member) and k.CallMember.__mro__ == (k.CallMember, k.Member, object)
    assert repr(cm.params) == "<Params () {}>" and repr(cm) == "<CallMember 'm' () {}>"
    assert cm.ident == "m"
    cm.ident = "n"
    assert cm.ident == "n"
    p = k.Params((1,), {"a": 2})
    cm.params = p
    assert cm.params is p and repr(cm) == "<CallMember 'n' (1,) {'a': 2}>"
    with pytest.raises(TypeError) as e:
        cm.params = [1]
    assert "while processing 'params'" in notes(e) and cm.params is p
    with pytest.raises(TypeError):
        k.CallMember("m", [1])
    assert repr(k.Member("a")) == "<Member 'a'>"
    assert repr(k.SetAttrTarget("o", [k.Member("a")])) == "<SetAttrTarget 'o' [<Member 'a'>]>"
    assert repr(k.Call(1, (2,))) == "<Call 1 (2,) {}>" and repr(k.TailCall("f")) == "<TailCall 'f'>"

    class MyMember(k.Member):
        pass

    assert MyMember("z").ident == "z"


def test_repr_propagates_field_errors():
    class BadRepr:
        def __repr__(self):
            raise KeyError("nope")

    for node in (k.Op(1, BadRepr()), k.Params(None, BadRepr()), k.Member(BadRepr())):
        with pytest.raises(KeyError):
            repr(node)


# ---- pickling --------------------------------------------------------------------

def test_op_pickle_round_trip():
    op = k.Op(61, [1, "x"], {"k": (2,)}, 4, 9)
    op.tail = True
    for proto in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(op, proto))
        assert type(back) is k.Op and back == op
        assert back.is_tail() and (back.start_byte, back.end_byte) == (4, 9)
        assert back.args == op.args and back.args is not op.args
    shallow = copy.copy(op)
    assert shallow.args is op.args and shallow.kwargs is op.kwargs and shallow.tail
    assert op.__getnewargs__() == (0,)
    assert list(op.__getstate__()) == ["ident", "args", "kwargs", "tail", "start_byte", "end_byte"]


def test_pickle_round_trips_of_the_other_classes():
    call = k.Call(len, (1,), {"a": 2})
    call.start_byte = 5
    back = pickle.loads(pickle.dumps(call))
    assert (back.func, back.args, back.kwargs, back.start_byte) == (len, (1,), {"a": 2}, -1)
    ref = pickle.loads(pickle.dumps(k.Ref("x", 3, 9)))
    assert (ref.ident, ref.start_byte, ref.end_byte) == ("x", 3, 9)
    cm = pickle.loads(pickle.dumps(k.CallMember("m", k.Params((1,)))))
    assert type(cm.params) is k.Params and cm.params.args == (1,)
    tc = pickle.loads(pickle.dumps(k.TailCall("f", (1,), {})))
    assert (tc.func, tc.args, tc.kwargs) == ("f", (1,), {})
    for node in (k.Lvalue("v"), k.Identifier("i"), k.Member("m")):
        assert repr(pickle.loads(pickle.dumps(node))) == repr(node)
    sat = pickle.loads(pickle.dumps(k.SetAttrTarget("b", ["m"])))
    assert (sat.base, sat.members) == ("b", ["m"])
    params = k.Params([1])
    params.args = [1]
    assert pickle.loads(pickle.dumps(params)).args == [1]


def test_setstate_direct_calls():
    r = k.Ref("x", 3, 4)
    assert r.__setstate__({"ident": "y", "start_byte": 1, "end_byte": 2}) is None
    assert (r.ident, r.start_byte, r.end_byte) == ("y", 1, 2)
    p = k.Params()
    p.__setstate__({"args": [1], "kwargs": {}})
    assert p.args == [1]
    good = {"ident": 2, "args": (), "kwargs": {}, "tail": True, "start_byte": 0, "end_byte": 1}
    op = k.Op(1)
    for change, exc in [({"ident": "add"}, TypeError), ({"ident": 2**31}, OverflowError),
                        ({"tail": 1}, TypeError), ({"start_byte": 2**64}, OverflowError)]:
        with pytest.raises(exc):
            op.__setstate__(dict(good, **change))
        assert op.ident == 1 and op.tail is False
    with pytest.raises(OverflowError) as e:
        op.__setstate__(dict(good, ident=2**31))
    assert e.value.args == ("out of range integral type conversion attempted",)
    with pytest.raises(TypeError) as e:
        op.__setstate__([("ident", 2)])
    assert "while processing 'state'" in notes(e)
    with pytest.raises(KeyError):
        op.__setstate__({"ident": 2})
    with pytest.raises(TypeError):
        r.__setstate__({"ident": 5, "start_byte": 1, "end_byte": 2})
    op.__setstate__(good)
    assert op.ident == 2 and op.tail is True and op.end_byte == 1


def test_pickling_an_op_subclass_keeps_its_instance_dict():
    op = MyPickledOp("add", (1,))
    op.extra = ["x"]
    back = pickle.loads(pickle.dumps(op))
    assert type(back) is MyPickledOp and back.extra == ["x"] and back == op
    assert copy.copy(op).extra is op.extra
    assert "__dict__" not in k.Op(1).__getstate__()


class MyPickledOp(k.Op):
    pass


# ---- releasing long chains ------------------------------------------------------

CHAIN_SCRIPT = """
import sys, threading
import brisel._kiln as k

def release(make, links):
    node = None
    for _ in range(links):
        node = make(node)
    del node

makers = {
    "Member": lambda n: k.Member(n),
    "Op": lambda n: k.Op(1, n),
    "TailCall": lambda n: k.TailCall(n),
    "Call": lambda n: k.Call(n),
    "Params": lambda n: k.Params(None, n),
    "SetAttrTarget": lambda n: k.SetAttrTarget(n, None),
    "CallMember": lambda n: k.CallMember(n),
    "PatternLiteral": lambda n: k.PatternLiteral(n),
    "PatternStruct": lambda n: k.PatternStruct("S", n),
}
release(makers["Member"], 400_000)
threading.stack_size(1 << 20)
def small_stack():
    for make in makers.values():
        release(make, 50_000)
t = threading.Thread(target=small_stack)
t.start()
t.join()
print("released")
"""


def test_long_chains_are_released_without_recursion():
    out = subprocess.run([sys.executable, "-c", CHAIN_SCRIPT], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0 and out.stdout == "released\n", out.stderr[-2000:]
