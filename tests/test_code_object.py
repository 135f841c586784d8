"""The CodeObject class: construction and its checks, properties, pickling,
disassembly and the Python form of compiled patterns."""

import pickle

import pytest

import brisel._kiln as kiln
from vmasm import OPCODES, assemble

CodeObject = kiln.CodeObject


def minimal(**over):
    args = dict(bytecode=((1, 0),), constants=(), names=(), nlocals=0, varnames=(), slotmap={},
                nargs=0, defaults=(), name="f", freevars=(), vararg_idx=-1)
    args.update(over)
    return CodeObject(**args)


def test_minimal_code_object():
    c = CodeObject(((1, 0),), (), (), 0, (), {}, 0, (), "f", (), -1)
    assert c.complexity == 1 and c.is_pure is False and c.line_table == ()
    assert c.vararg_idx == -1 and c.bytecode == ((1, 0),)
    assert repr(c) == "<KilnCodeObject f nlocals=0 nargs=0>"
    assert CodeObject.__text_signature__ == (
        "(bytecode, constants, names, nlocals, varnames, slotmap, nargs, defaults, name, "
        "freevars, vararg_idx, patterns=None)")
    assert CodeObject.__doc__.startswith("Python-visible wrapper")


def test_properties_read_back():
    big = 2 ** 80
    c = CodeObject(((39, 0), (39, 1), (86, 0)), (1, 2.5, "s", None, big, True), ("g",), 2, ("a", "b"),
                   {"a": 0, "b": 1}, 1, (7,), "fn", ("cap",), 1)
    assert c.constants == (1, 2.5, "s", None, big, True)
    assert c.names == ("g",) and c.varnames == ("a", "b") and c.freevars == ("cap",)
    assert c.slotmap == {"a": 0, "b": 1} and c.defaults == (7,)
    assert (c.nlocals, c.nargs, c.vararg_idx, c.name, c.complexity) == (2, 1, 1, "fn", 3)
    assert c.constants is not c.constants  # a new tuple every time
    assert minimal(patterns=None).__reduce__()[1][11] == [] == minimal().__reduce__()[1][11]


@pytest.mark.parametrize("over, exc, text", [
    ({"bytecode": ((0, 0),)}, ValueError, "Invalid opcode: 0"),
    ({"bytecode": ((114, 0),)}, ValueError, "Invalid opcode: 114"),
    ({"bytecode": ((256, 0),)}, OverflowError, None),
    ({"bytecode": ((1, 2 ** 32),)}, OverflowError, None),
    ({"bytecode": ((1,),)}, IndexError, None),
    ({"bytecode": [(1, 0)]}, TypeError, None),
    ({"bytecode": (5,)}, TypeError, None),
    ({"slotmap": [("a", 0)]}, TypeError, None),
    ({"slotmap": {"a": -1}}, OverflowError, None),
    ({"slotmap": {1: 0}}, TypeError, None),
    ({"nlocals": -1}, OverflowError, None),
    ({"nargs": "2"}, TypeError, None),
    ({"name": 3}, TypeError, None),
    ({"vararg_idx": 2 ** 31}, OverflowError, None),
    ({"names": ("a", 1)}, TypeError, None),
    ({"varnames": ["a"]}, TypeError, None),
    ({"constants": [1]}, TypeError, None),
    ({"freevars": (None,)}, TypeError, None),
    ({"patterns": {}}, TypeError, None),
])
def test_constructor_errors(over, exc, text):
    with pytest.raises(exc) as info:
        minimal(**over)
    if text is not None:
        assert str(info.value) == text


def test_typed_argument_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        minimal(slotmap=())
    assert "while processing 'slotmap'" in info.value.__notes__
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'vararg_idx'"):
        CodeObject((), (), (), 0, (), {}, 0, (), "m", ())
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        minimal(extra=1)


def test_is_pure_setter():
    c = minimal()
    c.is_pure = True
    assert c.is_pure is True
    with pytest.raises(TypeError):
        c.is_pure = 1
    with pytest.raises(AttributeError):
        c.complexity = 3


def test_disassembly_text(capfd):
    code = assemble("""
        LoadConst 0
        StoreLocal x
        LoadConst 5        ; past the constants
        Halt
        Jump 0
        LoadLocal 9        ; past the varnames
        GetAttr attr
        Add 3
    """, constants=(42, "s"), name="prog", nargs=1)
    code.disassemble()
    assert capfd.readouterr().out == (
        "=== prog ===\n"
        "  nlocals: 1\n"
        "  nargs: 1\n"
        '  varnames: ["x"]\n'
        "  bytecode:\n"
        "       0: LoadConst 0 (42)\n"
        "       1: StoreLocal 0 (x)\n"
        "       2: LoadConst 5\n"
        "       3: Halt\n"
        "       4: Jump 0\n"
        "       5: LoadLocal 9\n"
        "       6: GetAttr 0 (attr)\n"
        "       7: Add 3\n"
        "  constants:\n"
        "       0: 42\n"
        "       1: s\n")
    CodeObject((), (), (), 0, (), {}, 0, (), "m", (), -1).disassemble()
    assert capfd.readouterr().out == "=== m ===\n  nlocals: 0\n  nargs: 0\n  bytecode:\n"


PATTERNS = [
    {"t": "w"},
    {"t": "l", "v": 5},
    {"t": "v", "s": 3},
    {"t": "o", "p": [{"t": "l", "v": "a"}, {"t": "w"}]},
    {"t": "tp", "e": [{"k": "p", "p": {"t": "v", "s": 0}}, {"k": "s", "s": 2 ** 64 - 1},
                      {"k": "p", "p": {"t": "w"}}]},
    {"t": "s", "n": "Point", "vt": None, "f": [("x", 1), ("y", 2)]},
    {"t": "s", "n": "Shape", "vt": "Circle", "f": []},
    {"t": "e", "en": "Color", "vn": "Red"},
]


def test_patterns_round_trip():
    c = minimal(patterns=PATTERNS)
    assert c.__reduce__()[1][11] == PATTERNS
    no_vt = minimal(patterns=[{"t": "s", "n": "P", "f": []}])
    assert no_vt.__reduce__()[1][11] == [{"t": "s", "n": "P", "vt": None, "f": []}]


@pytest.mark.parametrize("patterns, exc, text", [
    ([{"t": "x"}], ValueError, "Unknown pattern tag: x"),
    ([{"t": "wild"}], ValueError, "Unknown pattern tag: wild"),
    ([{"t": "a\0b"}], ValueError, "Unknown pattern tag: a\0b"),
    ([{"t": "tp", "e": [{"k": "q"}]}], ValueError, "Unknown element kind: q"),
    ([{"t": "w"}, 3], TypeError, None),
    ([{"t": "v"}], KeyError, None),
    ([{"t": "v", "s": -1}], OverflowError, None),
    ([{"t": 1}], TypeError, None),
    ([{"t": "s", "n": "P", "f": [("x",)]}], ValueError, None),
    ([{"t": "s", "n": "P", "f": [["x", 1]]}], TypeError, None),
    ([{"t": "tp", "e": ({"k": "s", "s": 0},)}], TypeError, None),
])
def test_pattern_errors(patterns, exc, text):
    with pytest.raises(exc) as info:
        minimal(patterns=patterns)
    if text is not None:
        assert str(info.value) == text


def test_deeply_nested_input_fails_cleanly():
    p = {"t": "w"}
    for _ in range(100_000):
        p = {"t": "o", "p": [p]}
    with pytest.raises(RecursionError):
        minimal(patterns=[p])
    spec = (0,)
    for _ in range(100_000):
        spec = (3, [spec])
    with pytest.raises(RecursionError):
        minimal().__setstate__({**STATE, "union_specs": [[spec]]})


STATE = {
    "line_table": (0, 4, 9),
    "is_pure": True,
    "complexity": 3,
    "union_specs": [[(1, 0), (1, 4)], [(2, "Point"), (4, 5, [(1, 2)])]],
    "composite_specs": [(4, 6, [(1, 2), (3, [(1, 0), (1, 1)])])],
    "generic_specs": [(5, "Box", [(0,), (6, 2)])],
}


def fields(c):
    # CodeObjects compare by identity: compare a constant code object by its pickled form.
    consts = tuple(k.__reduce__()[1:] if isinstance(k, CodeObject) else k for k in c.constants)
    return (c.bytecode, consts, c.names, c.nlocals, c.varnames, c.slotmap, c.nargs, c.defaults,
            c.name, c.freevars, c.vararg_idx, c.is_pure, c.complexity, c.line_table)


def test_pickle_keeps_every_field():
    inner = minimal(name="inner")
    c = assemble("""
        LoadConst 0
        CheckUnion 1
        CheckComposite 0
        CheckGeneric 0
        Halt
    """, constants=(inner, 2 ** 70, -3.5), name="outer", varnames=("a",), nargs=1, defaults=(None,),
        vararg_idx=0, patterns=PATTERNS)
    c.__setstate__(STATE)
    back = pickle.loads(pickle.dumps(c))
    assert fields(back) == fields(c)
    assert back.__reduce__()[2] == c.__reduce__()[2] == STATE
    assert back.__reduce__()[1][11] == PATTERNS
    assert repr(back.constants[0]) == "<KilnCodeObject inner nlocals=0 nargs=0>"


@pytest.mark.parametrize("change", [
    {"line_table": [0]},
    {"line_table": (-1,)},
    {"complexity": None},
    {"union_specs": [[(9,)]]},
    {"union_specs": [[(1, 9)]]},
    {"composite_specs": [(4, 5)]},
    {"generic_specs": [(5, 7, [])]},
    {"generic_specs": None},
])
def test_setstate_refuses_bad_state_and_changes_nothing(change):
    c = minimal()
    with pytest.raises((TypeError, ValueError, OverflowError)):
        c.__setstate__({**STATE, **change})
    assert c.line_table == () and c.is_pure is False and c.complexity == 1
    with pytest.raises(KeyError):
        c.__setstate__({k: v for k, v in STATE.items() if k != "generic_specs"})


def test_assembler_labels_and_names():
    code = assemble("""
    top:
        LoadGlobal g
        StoreLocal x
        JumpIfFalse end
        Jump top
    end: Halt
    """)
    assert code.bytecode == ((OPCODES["LoadGlobal"], 0), (OPCODES["StoreLocal"], 0),
                             (OPCODES["JumpIfFalse"], 4), (OPCODES["Jump"], 0), (OPCODES["Halt"], 0))
    assert code.names == ("g",) and code.varnames == ("x",) and code.slotmap == {"x": 0}


def test_random_constructor_input_builds_or_raises():
    import random
    rng = random.Random(1234)
    atoms = [0, 1, -1, 2, 39, 86, 112, 113, 255, 256, 2 ** 32, 2 ** 64, None, "x", 1.5, (), []]

    def rand_pattern(depth=0):
        tag = rng.choice(["w", "l", "v", "o", "tp", "s", "e", "zz", 3])
        d = {"t": tag}
        if depth < 3:
            d.update({"v": rng.choice(atoms), "s": rng.choice(atoms), "p": [rand_pattern(depth + 1)],
                      "e": [{"k": rng.choice(["p", "s", "q"]), "p": rand_pattern(depth + 1), "s": rng.choice(atoms)}],
                      "n": rng.choice(["P", 1]), "f": [("a", rng.choice(atoms))], "en": "E", "vn": "V"})
        return d

    built = 0
    for _ in range(1000):
        bytecode = tuple((rng.choice(atoms), rng.choice(atoms)) if rng.random() < 0.9 else rng.choice(atoms)
                         for _ in range(rng.randrange(4)))
        try:
            c = CodeObject(bytecode, tuple(rng.choice(atoms) for _ in range(2)), ("n",), rng.choice([0, 3, 2 ** 40]),
                           ("a",), {"a": rng.choice([0, 5, 2 ** 63])}, 0, (), "r", (), -1,
                           [rand_pattern()] if rng.random() < 0.5 else None)
        except (TypeError, ValueError, OverflowError, IndexError, KeyError):
            continue
        built += 1
        again = pickle.loads(pickle.dumps(c))
        assert again.bytecode == c.bytecode and again.__reduce__()[2] == c.__reduce__()[2]
    assert built > 0
