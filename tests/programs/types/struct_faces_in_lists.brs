# Types: structs held in lists compare field by field and read back as the
# instances they are: a loop over a list of structs writes the instances
# themselves, `in`, remove and index compare by the fields (ints against
# bools and floats as numbers compare, other types never equal, a type's
# op_eq first), and a later field of another kind decides after equal ones.
struct P {
  a
  b
}
struct Q {
  a
  b
}
struct E {
  k
  op_eq(self, other) => { self.k % 10 == other.k % 10 }
}
items = [P(1, 2), P(True, 2.0), Q(1, 2), P(1, "x"), P(None, P(1, 2))]
for it in items { it.b = it.b }
for it in items[:2] { it.a = it.a + 0 }
flags = [P(1, 2) in items, Q(1, 2) in items, P(1, 2.0) in items, P(2, 2) in items, P(1, "x") in items,
         P(None, P(1, 2)) in items, P(None, P(1, 3)) in items, P(1.0, float("nan")) == P(1, float("nan"))]
es = [E(1), E(12)]
at = es.index(E(22))
rest = [P(5, 6), P(7, 8)]
rest.remove(P(7, 8))
total = 0
for p in rest { p.a = p.a * 10; total = total + p.a }
[flags, at, len(rest), rest[0].a, total, items[1] == items[0], items.index(Q(True, 2)), str(items[1])]
# expect: [[True, True, True, False, True, True, False, False], 1, 1, 50, 50, True, 2, 'P(a=1, b=2.0)']
