# Types: a method's `super` read as a plain (captured) name while its type's
# base has no methods, then as the proxy once the base gains one: the reads
# made before leave nothing that the later ones take for the name.
struct A { x = 1 }
run = () => {
  super = "captured"
  struct B extends(A) { m(self) => { super } }
  b = B()
  out = []
  for i in range(3) { out.append(b.m()) }
  struct A {
    x = 1
    hi(self) => { "a" }
  }
  for i in range(2) { out.append(b.m().hi()) }
  out
}
run()
# expect: ['captured', 'captured', 'captured', 'a', 'a']
