"""Struct types declared again on one pipeline: a type that a newer
declaration of its name shadows gives its slot back once nothing reaches
it, and nothing a program can see changes with that: values of an older
type keep their type and methods, and code made for one type never reads
another type's fields or runs its methods."""
import pytest

import brisel._kiln as kiln


def runs(*sources):
    p = kiln.Pipeline()
    return [p.execute(s) for s in sources]


@pytest.mark.parametrize("sources, expected", [
    # A field read compiled for the first V: its code outlives both runs
    # that declare V again, the last with the fields swapped.
    (["struct V { a\n b }\nget = (o) => { o.b }\nget(V(1, 2))",
      "struct V { a\n b }\n0",
      "struct V { b\n a }\nget(V(5, 6))",
      "struct V { b\n a }\nget(V(7, 8))"], [2, 0, 5, 7]),
    # The same for a method call site.
    (["struct V { x\n m(self) => { 'first' } }\ncall = (o) => { o.m() }\ncall(V(1))",
      "struct V { x\n m(self) => { 'second' } }\n0",
      "struct V { x\n m(self) => { 'third' } }\ncall(V(1))",
      "struct V { x\n m(self) => { 'fourth' } }\ncall(V(1))"], ["first", 0, "third", "fourth"]),
], ids=["field-hint", "method-hint"])
def test_code_made_for_an_older_type_reads_the_newest_one_right(sources, expected):
    assert runs(*sources) == expected


def test_a_value_of_an_older_type_keeps_its_type_and_methods():
    p = kiln.Pipeline()
    p.execute("struct V { x\n m(self) => { self.x * 10 }\n op ==(self, o) => { self.x == o.x } }\n"
              "keep = V(1)\nheld = [V(2)]")
    for i in range(6):
        p.execute(f"struct V {{ y\n z\n m(self) => {{ self.y + self.z + {i} }} }}\nV(1, 2).m()")
    assert p.execute("[keep.m(), held[0].m(), keep == held[0], keep.x, V(1, 2).m()]") == [10, 20, False, 1, 8]
    assert "x=1" in p.execute("str(keep)")


def test_a_value_held_by_python_keeps_its_type():
    p = kiln.Pipeline()
    old = p.execute("struct V { x\n m(self) => { self.x + 100 } }\nV(7)")
    for _ in range(5):
        p.execute("struct V { q\n m(self) => { 0 } }\nV(1).m()")
    p.set_global("o", old)
    assert p.execute("[o.m(), o.x]") == [107, 7]


@pytest.mark.parametrize("first, later, check, expected", [
    # A static method taken as a value: its function stays.
    ("struct V { x\n @static make() => { 42 } }\nmk = V.make\n0", "struct V { x }\n0", "mk()", 42),
    # A method a subtype inherited from a shadowed base.
    ("struct V { x\n m(self) => { self.x + 1 } }\nstruct W extends(V) { y }\nw = W(1, 2)\n0",
     "struct V { x\n m(self) => { 0 } }\n0", "[w.m(), w.y]", [2, 2]),
    # A bound method kept after its type was shadowed.
    ("struct V { x\n m(self) => { self.x * 3 } }\nbm = V(5).m\n0", "struct V { x }\n0", "bm()", 15),
], ids=["static-method-value", "inherited-method", "bound-method"])
def test_functions_of_a_shadowed_type_that_something_holds_still_run(first, later, check, expected):
    p = kiln.Pipeline()
    p.execute(first)
    for _ in range(4):
        p.execute(later)
    assert p.execute(check) == expected


def test_a_name_finds_its_newest_type_in_a_reused_slot():
    # The third Q takes the first one's slot while the second one, after it,
    # still has an instance: a base named Q is the third.
    assert runs("struct Q { v\n f(self) => { 1 } }\n0",
                "struct Q { v\n f(self) => { 2 } }\nkeep = Q(0)\n0",
                "struct Q { v\n f(self) => { 3 } }\nstruct R extends(Q) { w }\n[R(1, 2).f(), keep.f(), Q(1).f()]",
                ) == [0, 0, [3, 2, 3]]
