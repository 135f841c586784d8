# Types: a union's methods are reached from a fieldless variant as from a
# variant with fields.
union U {
  A(v: int)
  B
  name(self) => { "u" }
  tag(self, k) => { k * 2 }
}
[U.A(1).name(), U.B.name(), U.B.tag(21)]
# expect: ['u', 'u', 42]
