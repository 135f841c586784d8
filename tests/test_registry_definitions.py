"""Type definitions in the tree-walking executor (traits, structs, enums,
unions) and the CALL operation on struct types and methods: `super` along
the resolution order, `init`, and the context's `_pending_super`."""

from pathlib import Path

import pytest

from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O
from registry_run import run

PROGRAMS = Path(__file__).parent / "programs"


def op(name, *args):
    return kiln.Op(getattr(O, name), args, None)


def lam(reg, params, body):
    return kiln.Lambda(body, reg, params)


class Ctx(kiln.ContextBase):
    """A context that takes new attributes, as the package's Context does."""


@pytest.fixture
def reg():
    r = kiln.Registry(Ctx())
    # Lambda expressions of the front end become Lambda objects of this registry.
    r.internals[O.OP_LAMBDA] = lambda params, body, *rest: kiln.Lambda(body, r, params)
    return r


def glob(reg, name):
    return reg.ctx.globals[name]


# ---- programs through the front end ----------------------------------------------

@pytest.mark.parametrize("path", ["types/super_in_methods.brs", "types/structs_traits_operators.brs"])
def test_corpus_programs(reg, path):
    source = (PROGRAMS / path).read_text()
    expected = eval(source.rsplit("# expect:", 1)[1])
    assert run(reg, source) == expected


def test_super_walks_the_bases_and_init_runs_once(reg):
    value = run(reg, """
seen = []
struct A { m(self) => { "a" } }
struct B extends(A) { m(self) => { "b" + super.m() } }
struct C extends(B) {
  n = 0
  init(self) => { seen.append(1); self.n = 5; "ignored" }
  m(self) => { "c" + super.m() }
}
c = C()
[c.m(), c.n, seen, C.__name__]
""")
    assert value == ["cba", 5, [1], "C"]
    assert reg.ctx._pending_super is None


def test_a_method_failing_before_its_body_leaves_no_super_behind(reg):
    run(reg, """
struct A { m(self) => { "a" } }
struct B extends(A) { m(self, x) => { super.m() } }
""")
    b = glob(reg, "B")()
    reg.ctx.locals._set("b", b)
    with pytest.raises(TypeError, match="Missing required argument: 'x'"):
        reg.exec_stmt(op("CALL", op("GETATTR", kiln.Ref("b"), "m")))
    assert reg.ctx._pending_super is None
    # A default that calls a function does not take the method's super.
    probe = []
    reg.ctx.globals["probe"] = kiln.Lambda(kiln.Call(lambda: probe.append(reg.ctx._pending_super), ()), reg)
    run(reg, 'struct D extends(A) { m(self, x = probe()) => { super.m() } }')
    reg.ctx.locals._set("d", glob(reg, "D")())
    assert reg.exec_stmt(op("CALL", op("GETATTR", kiln.Ref("d"), "m"))) == "a"
    assert probe == [None] and reg.ctx._pending_super is None


# ---- traits -------------------------------------------------------------------------

def trait(name, extends=(), methods=(), fields=()):
    return op("TRAIT_DEF", name, list(extends), list(fields), list(methods))


def test_trait_records_and_the_table(reg):
    assert "__traits__" not in reg.ctx.globals
    reg.exec_stmt(op("TRAIT_DEF", "T", [], [("a", None), ("b", op("ADD", 1, 2))]))
    table = reg.ctx.globals["__traits__"]
    assert table == {"T": {"extends": [], "fields": [("a", None), ("b", 3)], "methods": {}, "static_methods": {},
                           "abstract_methods": [], "abstract_static_methods": []}}
    reg.exec_stmt(trait("U", ["T", "Nowhere"], [("m", 1), ("m", 2), ("s", 3, True), ("i", 4, 1), ("x", None),
                                                ("x", None), ("y", None, True)]))
    u = reg.ctx.globals["__traits__"]["U"]
    assert reg.ctx.globals["__traits__"] is table and list(table) == ["T", "U"]
    assert u["extends"] == ["T", "Nowhere"] and u["methods"] == {"m": 2, "i": 4}
    assert u["static_methods"] == {"s": 3} and u["abstract_methods"] == ["x", "x"]
    assert u["abstract_static_methods"] == ["y"]


def test_a_failing_trait_leaves_the_table_unchanged(reg):
    reg.exec_stmt(trait("T"))
    before = dict(reg.ctx.globals["__traits__"])
    with pytest.raises(ZeroDivisionError):
        reg.exec_stmt(trait("V", methods=[("ok", 1), ("bad", op("TRUEDIV", 1, 0))]))
    assert reg.ctx.globals["__traits__"] == before


def struct(name, traits=(), bases=None, methods=(), fields=()):
    return op("OP_STRUCT", name, tuple(fields), list(traits), bases, list(methods))


def returns(reg, value):
    return lam(reg, ["self"], value)


def test_trait_order_and_merge(reg):
    # C extends A and B, D extends B: the order is A, B, C, D.
    for name, parents in [("A", []), ("B", []), ("C", ["A", "B"]), ("D", ["B"])]:
        methods = [(name.lower(), returns(reg, name)), ("last", returns(reg, name))]
        if name in "CD":
            methods.append(("who", returns(reg, name)))
        reg.exec_stmt(trait(name, parents, methods))
    own_last = ("last", returns(reg, "own"), False)
    with pytest.raises(RuntimeError, match="^Method 'last' has conflicting definitions from traits 'A' and 'B'$"):
        reg.exec_stmt(struct("S", ["C", "D"]))
    with pytest.raises(RuntimeError, match="^Method 'who' has conflicting definitions from traits 'C' and 'D'$"):
        reg.exec_stmt(struct("S", ["C", "D"], methods=[own_last]))
    reg.exec_stmt(struct("S", ["C", "D"], methods=[own_last, ("who", returns(reg, "mine"), False)]))
    s = glob(reg, "S")()
    assert [s.a(), s.b(), s.c(), s.d(), s.last(), s.who()] == ["A", "B", "C", "D", "own", "mine"]


@pytest.mark.parametrize("traits, listed, message", [
    ([("A", ["A"], [])], ["A"], "^Cycle detected in trait hierarchy involving 'A'$"),
    ([("A", ["B"], []), ("B", ["A"], [])], ["A"], "^Cycle detected in trait hierarchy involving 'A'$"),
    ([("A", ["Gone"], [])], ["A"], "^Trait 'Gone' not found$"),
    ([("A", [], [("m", 1)]), ("B", ["A"], [("m", 2)]), ("C", ["A"], [("m", 3)])], ["B", "C"],
     "^Method 'm' has conflicting definitions from traits 'B' and 'C'$"),
    ([("A", [], [("m", 1, True)]), ("B", [], [("m", 2, True)])], ["A", "B"],
     "^Static method 'm' has conflicting definitions from traits 'A' and 'B'$"),
])
def test_trait_composition_errors(reg, traits, listed, message):
    for name, parents, methods in traits:
        reg.exec_stmt(trait(name, parents, methods))
    with pytest.raises(RuntimeError, match=message):
        reg.exec_stmt(struct("S", listed))
    assert "S" not in reg.ctx.globals


def test_a_diamond_takes_the_redefinition(reg):
    reg.exec_stmt(trait("A", methods=[("m", returns(reg, "A"))]))
    reg.exec_stmt(trait("B", ["A"], [("m", returns(reg, "B"))]))
    reg.exec_stmt(trait("C", ["A"]))
    reg.exec_stmt(struct("S", ["B", "C"]))
    assert glob(reg, "S")().m() == "B"


def test_traits_without_a_table(reg):
    with pytest.raises(RuntimeError, match=r"^No traits registered \(missing __traits__ in globals\)$"):
        reg.exec_stmt(struct("S", ["T"]))


# ---- structs ------------------------------------------------------------------------

def field(name, default=None, annotation=None):
    return (name, default is not None, default, annotation)


def test_inherited_fields_come_first_and_a_clash_fails(reg):
    reg.exec_stmt(struct("A", fields=[field("x", 1)]))
    reg.exec_stmt(struct("B", bases=["A"], fields=[field("y", 2)]))
    reg.exec_stmt(struct("C", bases=["B"], fields=[field("z", 3)]))
    c = glob(reg, "C")()
    assert [c.x, c.y, c.z] == [1, 2, 3]
    with pytest.raises(RuntimeError, match="^Struct 'C' redefines inherited field 'x'$"):
        reg.exec_stmt(struct("C", bases=["B"], fields=[field("x")]))


@pytest.mark.parametrize("bases, message", [
    (["Nope"], "^Unknown base struct 'Nope'$"),
    ("", "^Unknown base struct ''$"),
])
def test_unknown_bases(reg, bases, message):
    with pytest.raises(RuntimeError, match=message):
        reg.exec_stmt(struct("S", bases=bases))


def test_abstract_methods_must_be_implemented(reg):
    reg.exec_stmt(trait("T", methods=[("c", None), ("a", None), ("b", None)]))
    with pytest.raises(RuntimeError, match="^struct 'S' must implement abstract method\\(s\\): 'a', 'b', 'c'$"):
        reg.exec_stmt(struct("S", ["T"]))
    # A struct that declares abstract methods itself may leave them open.
    reg.exec_stmt(struct("S", ["T"], methods=[("d", None, False)]))
    with pytest.raises(TypeError, match="Cannot instantiate 'S'"):
        glob(reg, "S")()
    reg.exec_stmt(struct("Base", methods=[("m", None, False)]))
    with pytest.raises(RuntimeError, match="'m'$"):
        reg.exec_stmt(struct("Kid", bases=["Base"]))
    reg.exec_stmt(struct("Kid", bases=["Base"], methods=[("m", 1, False)]))


def test_a_base_with_fewer_defaults_than_fields_is_refused(reg):
    # A union variant's type keeps no defaults for its fields.
    reg.exec_stmt(op("UNION_DEF", "U", (), (("V", (("a",), ("b",))),)))
    reg.ctx.globals["U.V"] = glob(reg, "U").V
    with pytest.raises(RuntimeError, match="^Base 'U.V' has 0 default\\(s\\) for 2 field\\(s\\)$"):
        reg.exec_stmt(struct("S", bases=["U.V"]))


# ---- enums and unions -----------------------------------------------------------------

def test_enums(reg):
    reg.exec_stmt(op("ENUM_DEF", "E", ("A", "B")))
    assert glob(reg, "E").A == glob(reg, "E").A and glob(reg, "E").B.enum_name == "E"
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'tuple'$"):
        reg.exec_stmt(op("ENUM_DEF", "F", ["A"]))
    with pytest.raises(TypeError, match=r"^enum: expected \(name, variants\)$"):
        reg.exec_stmt(op("ENUM_DEF", "F"))


def test_unions(reg):
    hit = []
    reg.exec_stmt(op("UNION_DEF", "U", ["T"], [("A", [("x", "int")]), ("B", [("y",), ("z", 5)])],
                     [("area", kiln.Call(lambda: hit.append(1) or "fn", ()))]))
    u = glob(reg, "U")
    assert u.variants() == ["A", "B"] and u.A(1).x == 1 and hit == [1]
    with pytest.raises(ValueError, match="^union 'V': method 'A' collides with a variant of the same name$"):
        reg.exec_stmt(op("UNION_DEF", "V", (), (("A", ()),), [("A", kiln.Call(lambda: hit.append(2), ()))]))
    assert hit == [1, 2] and "V" not in reg.ctx.globals
    with pytest.raises(TypeError, match=r"^union: variant must be \(name, fields\)$"):
        reg.exec_stmt(op("UNION_DEF", "W", (), (("A",),)))
