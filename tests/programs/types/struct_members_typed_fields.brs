# Field reads and method calls on a struct with more names than a type
# remembers (and one too long to be remembered), and typed fields coerced at
# construction: int and bool to float, bool to int, big integers kept or
# made floats.
struct Wide {
  f0: int
  f1: int
  f2: int
  f3: int
  f4: int
  f5: int
  f6: int
  f7: int
  f8: int
  f9: int
  f10: int
  f11: int
  f12: int
  f13: int
  f14: int
  f15: int
  f16: int
  f17: int
  a_field_name_longer_than_twenty_two: int
  total(self) => { self.f0 + self.f1 + self.f2 + self.f3 + self.f4 + self.f5 + self.f6 + self.f7 + self.f8 + self.f9 + self.f10 + self.f11 + self.f12 + self.f13 + self.f14 + self.f15 + self.f16 + self.f17 + self.a_field_name_longer_than_twenty_two }
  name() => { "Wide" }
}
struct P {
  a: float
  b: float
  c: int
  n
}
make = (a, b, c, n) => { P(a, b, c, n) }
w = Wide(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 100)
p = make(2, True, False, 10 ** 30)
q = make(10 ** 20, 1.5, 10 ** 30, None)
[w.total(), w.total(), w.f17, w.f0, w.a_field_name_longer_than_twenty_two, w.name(), p.a, p.b, p.c, p.n, q.a, q.c]
# expect: [253, 253, 17, 0, 100, 'Wide', 2.0, 1.0, 0, 1000000000000000000000000000000, 1e+20, 1000000000000000000000000000000]
