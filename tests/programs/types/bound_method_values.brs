# Types: a method taken off an instance as a value and called later (plainly,
# by keyword and from a tail position) runs on the instance itself.
struct S {
  x = 1
  set(self, v) => { self.x = v }
  get(self) => { self.x }
}
a = S()
f = a.set
g = a.get
f(5)
first = a.x
f(v = 6)
second = a.x
set_to = (n) => { f(n) }
set_to(7)
[first, second, a.x, g()]
# expect: [5, 6, 7, 7]
