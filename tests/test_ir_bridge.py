"""The IR bridge seen from Python: Python objects to IR (through the JSON
writers), IR to Python objects (through ir_from_json) and the five JSON
functions."""

import decimal
import json
import subprocess
import sys
import types
from pathlib import Path

import pytest

import brisel._kiln as k
import brisel.nodes as nodes


def tagged(obj):
    """The tagged JSON document of `obj`, parsed."""
    return json.loads(k.ir_to_json(obj))


def back(doc):
    """The Python IR that the tagged JSON document `doc` describes."""
    return k.ir_from_json(json.dumps(doc))


class Duck:
    """An object recognised by its attributes only."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __str__(self):
        return "<duck>"


class IdentifierLike(Duck):
    pass


class MyRef(Duck):
    pass


# ---- Python objects to IR ------------------------------------------------------

@pytest.mark.parametrize("obj, doc", [
    (True, {"Bool": True}),
    (1, {"Int": 1}),
    (-2**63, {"Int": -2**63}),
    (1.5, {"Float": 1.5}),
    ("x", {"String": "x"}),
    (b"hi", {"Bytes": [104, 105]}),
    (None, "None"),
    ((1, ()), {"Tuple": [{"Int": 1}, {"Tuple": []}]}),
    ([[]], {"List": [{"List": []}]}),
    (slice(5), {"Slice": {"start": "None", "stop": {"Int": 5}, "step": "None"}}),
    (k.Ref("x", 1, 2), {"Ref": ["x", 1, 2]}),
    (MyRef(ident="y"), {"Ref": ["y", -1, -1]}),
    (MyRef(ident="y", start_byte=2**63, end_byte=3), {"Ref": ["y", -1, 3]}),
    (IdentifierLike(name="n"), {"Identifier": "n"}),
])
def test_values_to_ir(obj, doc):
    assert tagged(obj) == doc


def op_doc(opcode, args=(), kwargs=None, tail=False, start=0, end=0):
    return {"Op": {"opcode": opcode, "args": list(args), "kwargs": kwargs or {}, "tail": tail,
                   "start_byte": start, "end_byte": end}}


@pytest.mark.parametrize("obj, doc", [
    (k.Op(1, (1, 2), {}, 3, 4), op_doc("Add", [{"Int": 1}, {"Int": 2}], start=3, end=4)),
    (k.Op(1), op_doc("Add")),  # positions -1 become 0
    (Duck(ident=61, args=[1, 2], kwargs={"k": 3}, tail=True),
     op_doc("Call", [{"Int": 1}, {"Int": 2}], {"k": {"Int": 3}}, tail=True)),
    (Duck(ident=30, args={1}, kwargs=[("k", 1)], tail=1, start_byte=-5, end_byte=2**64 - 1),
     op_doc("Nop", end=2**64 - 1)),
    (Duck(ident=80, args=(), kwargs={"b": 1, "a": 2}, tail=False),
     op_doc("CheckReturn", kwargs={"b": {"Int": 1}, "a": {"Int": 2}})),
])
def test_operations_to_ir(obj, doc):
    assert tagged(obj) == doc


def test_keyword_order_is_kept():
    text = k.ir_to_json(Duck(ident=1, args=(), kwargs={"z": 1, "a": 2}, tail=False))
    assert text.index('"z"') < text.index('"a"')


@pytest.mark.parametrize("obj", [
    2**70, {"a": 1}, {1}, 1j, decimal.Decimal("1.5"), object(),
    k.Params(), k.Call(len), k.TailCall(), k.Lvalue("x"), k.Identifier("x"),
    k.SetAttrTarget(1, 2), k.Op(0), k.Op(81), Duck(ident=0), Duck(ident=300),
    Duck(ident="Add"), IdentifierLike(), MyRef(),
])
def test_unconvertible_objects(obj):
    with pytest.raises(ValueError) as e:
        k.ir_to_json(obj)
    assert e.value.args == (f"Cannot convert Python object to IR: {obj}",)


def test_conversion_errors_that_are_passed_on():
    with pytest.raises(AttributeError, match="args"):
        k.ir_to_json(Duck(ident=1))
    with pytest.raises(AttributeError, match="tail"):
        k.ir_to_json(Duck(ident=1, args=(), kwargs={}))
    with pytest.raises(TypeError):
        k.ir_to_json(Duck(ident=1, args=(), kwargs={1: 2}, tail=False))
    with pytest.raises(TypeError):
        k.ir_to_json(IdentifierLike(name=5))
    with pytest.raises(TypeError):
        k.ir_to_json(MyRef(ident=b"x"))
    # an integer ident makes any object an operation, whatever its class
    with pytest.raises(AttributeError, match="args"):
        k.ir_to_json(MyRef(ident=5))

    class Failing:
        ident = 1
        args = ()
        kwargs = {}
        tail = False

        @property
        def start_byte(self):
            raise KeyError("from the property")

    with pytest.raises(KeyError, match="from the property"):
        k.ir_to_json(Failing())
    # the first failing item decides, inside any nesting
    with pytest.raises(ValueError, match=r"IR: \{\}$"):
        k.ir_to_json((1, {}, 2**70))
    with pytest.raises(ValueError, match="1180591620717411303424"):
        k.ir_to_json([k.Op(1, [slice(1, 2**70)])])


def test_objects_that_contain_themselves():
    lst = [1]
    lst.append(lst)
    with pytest.raises(ValueError, match=r"^Cannot convert Python object to IR: \[1, \[\.\.\.\]\]$"):
        k.ir_to_json(lst)
    op = k.Op(1)
    op.args = [op]
    with pytest.raises(ValueError, match="Cannot convert Python object to IR: <Op ADD"):
        k.ir_to_json(op)
    inner = []
    outer = (1, slice(inner))
    inner.append(outer)
    with pytest.raises(ValueError):
        k.ir_to_json(outer)
    # the same object twice side by side is not a cycle
    shared = [1]
    assert tagged((shared, shared)) == {"Tuple": [{"List": [{"Int": 1}]}] * 2}


def test_deep_nesting_converts_without_native_recursion():
    deep = 1
    for _ in range(100_000):
        deep = [deep]
    text = k.ir_to_json_compact(deep)
    assert text.startswith('{"list":[{"list":') and text.count("list") == 100_000
    op = 1
    for _ in range(50_000):
        op = k.Op(7, (op,))
    assert k.ir_to_json(op).count('"Neg"') == 50_000


# ---- IR to Python objects ------------------------------------------------------

def test_ir_from_json_literals_and_containers():
    assert back({"Program": []}) == []
    assert back({"Program": [{"Int": 1}, {"Identifier": "x"}]}) == [1, "x"]
    assert back({"Identifier": "x"}) == back({"String": "x"}) == "x"
    dec = back({"Decimal": "1.50"})
    assert type(dec) is decimal.Decimal and str(dec) == "1.50"
    imag = back({"Imaginary": "2.5"})
    assert type(imag) is complex and (imag.real, imag.imag) == (0.0, 2.5)
    assert back({"Bytes": [0, 255]}) == b"\x00\xff" and back("None") is None
    assert back({"Tuple": [{"Bool": True}, {"Float": 0.5}]}) == (True, 0.5)
    assert back({"Set": [{"Int": 1}, {"Int": 1}, {"Int": 2}]}) == {1, 2}
    d = back({"Dict": [[{"String": "a"}, {"Int": 1}], [{"String": "a"}, {"Int": 2}],
                       [{"Int": 0}, "None"]]})
    assert d == {"a": 2, 0: None}


@pytest.mark.parametrize("text, message", [
    ("", "invalid imaginary: cannot parse float from empty string"),
    ("x1", "invalid imaginary: invalid float literal"),
    ("1.5.2", "invalid imaginary: invalid float literal"),
])
def test_bad_imaginary_literals(text, message):
    with pytest.raises(ValueError) as e:
        back({"Imaginary": text})
    assert e.value.args == (message,)


def test_imaginary_literal_forms():
    assert back({"Imaginary": "1e3"}) == 1000j
    assert back({"Imaginary": "-inf"}).imag == float("-inf")
    assert back({"Imaginary": "1e400"}).imag == float("inf")


def test_ir_from_json_operations():
    op = back(op_doc("Add", [{"Int": 1}], {"b": {"Int": 2}, "a": "None"}, tail=True, start=3, end=5))
    assert type(op) is k.Op and op.ident == 1 and op.args == (1,)
    assert list(op.kwargs.items()) == [("b", 2), ("a", None)]
    assert op.tail is True and (op.start_byte, op.end_byte) == (3, 5)
    call = back({"Call": {"func": {"Ref": ["f", 0, 1]}, "args": [{"Int": 1}],
                          "kwargs": {"z": {"Int": 2}, "y": {"Int": 3}},
                          "start_byte": 0, "end_byte": 7, "tail": True}})
    assert type(call) is k.Op and call.ident == 61 and call.tail is True
    assert call.args == (k.Ref("f"), 1) and list(call.kwargs) == ["z", "y"]
    assert (call.start_byte, call.end_byte) == (0, 7)
    sl = back({"Slice": {"start": {"Int": 1}, "stop": "None", "step": {"Int": 2}}})
    assert sl.ident == 41 and sl.args == (1, None, 2) and sl.kwargs == {}
    assert (sl.start_byte, sl.end_byte, sl.tail) == (0, 0, False)
    ref = back({"Ref": ["x", 4, 6]})
    assert type(ref) is k.Ref and (ref.ident, ref.start_byte, ref.end_byte) == ("x", 4, 6)


@pytest.mark.parametrize("kind, is_if", [
    ("Binary", False), ("Unary", False), ("If", True), ("Lambda", False), ("NDMap", False),
    ("NDRecursion", False),
])
def test_broadcast_kinds(kind, is_if):
    b = back({"Broadcast": {"target": {"Int": 1}, "operator": {"String": "+"}, "operand": None,
                            "broadcast_type": kind}})
    assert type(b) is nodes.Broadcast
    assert (b.target, b.operator, b.operand, b.is_filter) == (1, "+", None, is_if)


class Recorder:
    """Stands in for the package's pattern classes, to show the calls made."""

    def __init__(self, name):
        self.name = name

    def __call__(self, *args):
        return (self.name, args)


PATTERN_NAMES = ["PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr", "PatternTuple",
                 "PatternStruct", "PatternEnum"]


def test_patterns_reach_the_package_classes(monkeypatch):
    for name in PATTERN_NAMES:
        monkeypatch.setattr(nodes, name, Recorder(name), raising=False)
    doc = {"PatternOr": [{"PatternLiteral": {"Int": 1}}, {"PatternVar": "v"}, "PatternWildcard",
                         {"PatternTuple": [{"PatternEnum": {"enum_name": "E", "variant_name": "A"}}]},
                         {"PatternStruct": {"name": "S", "variant": None, "fields": ["a", "b"]}},
                         {"PatternStruct": {"name": "S", "variant": "V", "fields": []}}]}
    assert back(doc) == ("PatternOr", ((
        ("PatternLiteral", (1,)),
        ("PatternVar", ("v",)),
        ("PatternWildcard", ()),
        ("PatternTuple", ((("PatternEnum", ("E", "A")),),)),
        ("PatternStruct", ("S", None, ["a", "b"])),
        ("PatternStruct", ("S", "V", [])),
    ),))


def test_package_pattern_struct_reorders_for_the_native_class(monkeypatch):
    made = []
    fake = types.SimpleNamespace(PatternStruct=lambda *a: made.append(a) or "made")
    monkeypatch.setattr(nodes, "_kiln", fake)
    assert nodes.PatternStruct("S", "V", ["a"]) == "made" and made == [("S", ["a"], "V")]


def test_conversion_failures_of_ir_from_json(monkeypatch):
    with pytest.raises(TypeError):
        back({"Dict": [[{"List": []}, {"Int": 1}]]})
    monkeypatch.setattr(nodes, "Op", None)
    with pytest.raises(TypeError):
        back(op_doc("Add"))
    # a Call is built from the module's own Op, not the package's
    call = {"Call": {"func": {"Int": 1}, "args": [], "kwargs": {}, "start_byte": 0, "end_byte": 0,
                     "tail": False}}
    assert back(call).ident == 61
    monkeypatch.delattr(nodes, "Op")
    with pytest.raises(AttributeError):
        back(op_doc("Add"))
    monkeypatch.setitem(sys.modules, "brisel.nodes", None)
    with pytest.raises(ImportError):
        back({"Int": 1})


# ---- the JSON functions -----------------------------------------------------------

def test_round_trip_through_json():
    r = k.ir_from_json(k.ir_to_json(k.Op(61, [1, 2], {"k": 3})))
    assert (r.ident, r.args, r.kwargs) == (61, (1, 2), {"k": 3})
    tree = [k.Op(1, (1.5, "s", b"b", None, True), {}, 2, 3), (k.Ref("x", 0, 1), [])]
    again = k.ir_from_json(k.ir_to_json_pretty(tree))
    assert k.ir_to_json(again) == k.ir_to_json(tree)


def test_pretty_and_minified_texts():
    tree = [k.Op(1, (1, [2]), {"a": "b"}), (None,)]
    flat, pretty = k.ir_to_json(tree), k.ir_to_json_pretty(tree)
    assert json.loads(flat) == json.loads(pretty)
    assert " " not in flat and "\n" not in flat
    indents = {len(line) - len(line.lstrip(" ")) for line in pretty.splitlines()}
    assert all(n % 2 == 0 for n in indents) and 2 in indents
    assert k.ir_to_json_compact(k.Op(1, [1, 2])) == '{"args":[1,2],"kwargs":{},"op":"Add"}'
    assert k.ir_to_json_compact_pretty(5) == "5"
    assert k.ir_to_json_compact_pretty([1]) == '{\n  "list": [\n    1\n  ]\n}'


def test_reader_errors():
    assert k.ir_from_json(' {"Int": 7} \t\r\n') == 7
    with pytest.raises(ValueError) as e:
        k.ir_from_json("5")
    assert e.value.args == ("JSON deserialization error: expected value at line 1 column 1",)
    for text in ['{"Int": 7} x', '{"Nope": 1}', '{"Op": {"opcode": "Frob"}}', "[" * 200]:
        with pytest.raises(ValueError, match="^JSON deserialization error: .* at line 1 column"):
            k.ir_from_json(text)
    with pytest.raises(TypeError) as e:
        k.ir_from_json(b"{}")
    assert "while processing 'json'" in e.value.__notes__


FUNCTIONS = [
    ("ir_to_json", "obj", "Convert Python IR to JSON"),
    ("ir_to_json_pretty", "obj", "Convert Python IR to pretty JSON"),
    ("ir_to_json_compact", "obj", "Convert Python IR to compact JSON (minified)"),
    ("ir_to_json_compact_pretty", "obj", "Convert Python IR to compact JSON (pretty-printed)"),
    ("ir_from_json", "json", "Convert JSON to Python IR (Op nodes)"),
]


@pytest.mark.parametrize("name, param, doc", FUNCTIONS)
def test_function_signatures_and_arguments(name, param, doc):
    fn = getattr(k, name)
    assert fn.__text_signature__ == f"({param})" and fn.__doc__ == doc
    arg = '{"Int": 1}' if param == "json" else 1
    fn(**{param: arg})
    with pytest.raises(TypeError, match=f"{name}\\(\\) missing 1 required positional argument: '{param}'"):
        fn()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fn(arg, arg)
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        fn(other=arg)


OUT_OF_MEMORY_SCRIPT = """
import resource
import brisel._kiln as k
a, b = "a" * 300_000_000, "b" * 300_000_000
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
try:
    k.ir_to_json([a, b])
except MemoryError:
    print("MemoryError")
"""

SANITIZED = (Path(k.__file__).parent / ".native-build").read_text().strip() == "Asan"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves more address space than any limit")
def test_running_out_of_memory_raises_memory_error():
    out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout) == (0, "MemoryError\n"), out.stderr[-2000:]
