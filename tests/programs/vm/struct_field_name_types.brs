# A code that reads one field name on instances of several types in turn
# finds each type's own field, wherever it lies in the type, and a type
# without it fails as before.
struct P {
  a
  ident
}
struct Q {
  ident
  b
  c
}
struct R {
  x
  y
  ident
}
struct S {
  idents
}
sum_idents = (p, q, r, n) => {
  s = 0
  for i in range(n) {
    s = s + p.ident * 100 + q.ident * 10
    if i % 3 == 0 { s = s + r.ident }
  }
  s
}
idents = (xs) => {
  out = []
  for x in xs { out.append(x.ident) }
  out
}
missing = []
for o in [P(1, 2), Q(3, 4, 5), S(6)] {
  try {
    missing.append(idents([o]))
  } except {
    e: RuntimeError => { missing.append(str(e)) }
    e: AttributeError => { missing.append(str(e)) }
  }
}
[sum_idents(P(0, 1), Q(2, 3, 4), R(5, 6, 7), 6), idents([P(1, 2), Q(3, 4, 5), R(6, 7, 8), P(9, 10), R(1, 2, 3)]), missing]
# expect: [734, [2, 3, 8, 10, 3], [[2], [3], "'S' has no attribute 'ident'. Did you mean 'idents'?"]]
