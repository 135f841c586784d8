"""Struct construction at a call site that has run hot on one kind of
arguments and then meets another: the site must give what a cold one gives
(coerced fields, defaults, initialisers, the same errors), for the type the
name denotes at that moment, and the slots of dead instances must serve
types of other sizes and fields that hold references."""
import pytest

import brisel._kiln as kiln


def run(source):
    return kiln.Pipeline().execute(source)


def error_of(source):
    with pytest.raises(RuntimeError) as info:
        run(source)
    return str(info.value).splitlines()[0]


# `mk` is warmed on exact floats before the last call gives it something else;
# `tail` builds in the tail position of a method (the tail-call handler).
PRELUDE = ("struct P { x: float\n y: float = 2.0\n"
           "  tail(self, a) => { P(a, self.y) } }\n"
           "mk = (a, b) => { P(a, b) }\n"
           "warm = () => { s = 0.0\n for i in range(300) { s = s + mk(1.5, 2.5).x + P(0.5).tail(0.25).x }\n s }\n"
           "w = warm()\n")


@pytest.mark.parametrize("last, expected", [
    # Coerced, not stored as they stand (the text shows the float).
    ("[w, str(mk(1, 2.5).x), str(mk(1.0, True).y)]", [525.0, "1.0", "1.0"]),
    ("P(1.0).y", 2.0),                                         # a default
    ("str(P(1.0).tail(3).x)", "3.0"),                          # coerced in the tail call
])
def test_a_warm_site_coerces_and_fills_defaults(last, expected):
    assert run(PRELUDE + last) == expected


@pytest.mark.parametrize("last, message", [
    ("mk('a', 1.0)", "TypeError: field 'x' of 'P' expects 'float' but got 'str'"),
    ("P(1.0).tail('s')", "TypeError: field 'x' of 'P' expects 'float' but got 'str'"),
    ("P(1.0, 2.0, 3.0)", "TypeError: P() takes 2 argument(s) but 3 were given"),
    ("P()", "TypeError: P() missing 1 required argument(s)"),
])
def test_a_warm_site_reports_what_a_cold_one_does(last, message):
    assert error_of(PRELUDE + last) == message


def test_a_rebound_or_redeclared_name_builds_what_it_now_denotes():
    p = kiln.Pipeline()
    p.execute(PRELUDE)
    # A new declaration of P: the warm site builds it, initialiser and all.
    p.execute("struct P { x\n y\n init(self) => { self.x = self.x * 10 } }\n0")
    assert p.execute("[mk(1, 2).x, mk(3, 4).y]") == [10, 4]
    # The name bound to a function: the site calls it.
    p.execute("P = (a, b) => { a - b }\n0")
    assert p.execute("mk(7, 2)") == 5


def test_dead_slots_serve_instances_of_other_sizes_and_fields_with_references():
    # Instances of three sizes die and are born in one another's slots; the
    # ones with strings and nested instances release what they hold.
    source = ("struct A { x }\nstruct B { x\n y }\nstruct C { x\n y\n z }\n"
              "out = []\n"
              "for i in range(N) {\n"
              "  a = A(i)\n b = B(f\"s{i}\", a)\n c = C(i, i + 1, b)\n"
              "  if i % 50 == 0 { out.append([a.x, b.x, b.y.x, c.z.x, c.y]) }\n"
              "}\nout")
    counts = []
    for n in (1, 200):
        p = kiln.Pipeline()
        assert p.execute(source.replace("N", str(n))) == [[i, f"s{i}", i, f"s{i}", i + 1] for i in range(0, n, 50)]
        counts.append((sorted(t for _, _, t in p._debug_struct_slots()), p._debug_struct_rc_sum()))
    # Only what the last turn left in its names is alive, however many died.
    assert counts[0] == counts[1] and counts[0][0] == ["A", "B", "C"]


def outcome(source):
    try:
        return ("value", run(source))
    except RuntimeError as e:
        return ("error", str(e).splitlines()[0])


# A type whose fields have different kinds: each field is tested for its own.
MIXED = "struct Q { n: int\n f: float\n b: bool\n a }\nmk = (n, f, b, a) => { Q(n, f, b, a) }\n"
WARM = "w = 0\nfor i in range(300) { w = w + mk(i, 0.5, True, None).n }\n"


@pytest.mark.parametrize("last", [
    "mk(1, 2.0, False, 'a').a",
    "str(mk(1, 2, False, 'a').f)",
    "mk(1.5, 2.0, False, 'a')",
    "mk(1, 2.0, 3, 'a')",
    "mk(1, 2.0, None, 'a')",
])
def test_a_warm_site_of_mixed_field_kinds_gives_what_a_cold_one_gives(last):
    assert outcome(MIXED + WARM + last) == outcome(MIXED + last)
