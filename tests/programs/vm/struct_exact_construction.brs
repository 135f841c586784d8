# One call site makes instances of several types: values of the declared
# types are taken as they are, others coerced or refused, untyped and
# non-primitive fields kept, a type with an initialiser runs it, and
# fewer arguments than fields take the defaults; a type read from a list
# (its handle the last of its slot) and a call of a Python function are
# called the same way.
struct F {
  x: float
  y: float
}
struct U {
  a
  b
}
struct S {
  s: str
  n: int
}
struct I {
  x: int
  y: int = 5
  init(self) => { self.x = self.x * 10 }
}
make = (T, a, b) => { T(a, b) }
f1 = make(F, 1.5, 2.5)
f2 = make(F, 1, True)
u = make(U, [1], "two")
s = make(S, "s", 3)
i = make(I, 4, 6)
j = I(7)
types = [F, I]
g = types[0](3.0, 4.0)
h = types[1](2)
out = [f1.x, f1.y, f2.x, f2.y, u.a, u.b, s.s, s.n, i.x, i.y, j.x, j.y, g.y, h.x, len(types)]
try {
  make(F, 1.5, "no")
} except {
  e: TypeError => { out.append(str(e)) }
}
try {
  make(S, 1, 2)
} except {
  e: TypeError => { out.append(str(e)) }
}
out
# expect: [1.5, 2.5, 1.0, 1.0, [1], 'two', 's', 3, 40, 6, 70, 5, 4.0, 20, 2, "field 'y' of 'F' expects 'float' but got 'str'", "field 's' of 'S' expects 'str' but got 'int'"]
