# One call site calling a method name on several struct types in turn (more
# than the site keeps records of) enters each type's own method every time;
# a type whose field of that name holds a function calls the field, without
# the receiver; a method that reads `super` goes through the general call.
struct A { n: int
  run(self, x) => { x + self.n } }
struct B { n: int
  run(self, x) => { x * self.n } }
struct C { n: int
  run(self, x) => { x - self.n } }
struct D { n: int
  run(self, x) => { [x, self.n] } }
struct E { run
  n: int }
struct Named { run(self, x) => { f"named {x}" } }
struct F extends(Named) { n: int
  run(self, x) => { super.run(x) + "!" } }
main = () => {
  items = [A(1), B(2), C(3), D(4), E((x) => { x * 100 }, 5), F(6)]
  out = []
  for r in range(3) {
    for t in items { out.append(t.run(r + 10)) }
  }
  out
}
main()
# expect: [11, 20, 7, [10, 4], 1000, 'named 10!', 12, 22, 8, [11, 4], 1100, 'named 11!', 13, 24, 9, [12, 4], 1200, 'named 12!']
