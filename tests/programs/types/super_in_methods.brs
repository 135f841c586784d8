# Types: `super` in every method, not only in init. A method reached through
# the proxy goes on past its own type (C -> B -> A), an inherited method's
# `super` starts after the type that wrote it (D inherits C's m), a bound
# method keeps its proxy, and writes made through `super` reach the instance.
struct A { m(self) => { "a" } }
struct B extends(A) { m(self) => { "b" + super.m() } }
struct C extends(B) { m(self) => { "c" + super.m() } }
struct D extends(C) {}
struct Base { hi(self) => { "base" } }
struct Kid extends(Base) { hi(self) => { "kid+" + super.hi() } }
struct P {
  x = 1
  set(self, v) => { self.x = v }
}
struct Q extends(P) {
  init(self) => { super.set(7) }
  bump(self) => {
    super.set(self.x + 1)
    self.x
  }
}
m = Kid().hi
q = Q()
[Kid().hi(), m(), C().m(), D().m(), q.x, q.bump(), q.x]
# expect: ['kid+base', 'kid+base', 'cba', 'cba', 7, 8, 8]
