# Struct method calls: surplus arguments are dropped, missing ones take their
# defaults or stay nil, a callable field is called without the receiver, and
# methods returning new instances chain.
struct Acc {
  n: int
  f: any
  add(self, k, extra = 100) => { self.n + k + extra }
  pair(self, a, b) => { [a, b] }
  bump(self, k) => { Acc(self.n + k, self.f) }
}
a = Acc(1, (x) => { x * 2 })
b = a.bump(2).bump(3)
[a.add(2), a.add(2, 3), a.add(2, 3, 4, 5), a.pair(7), a.f(21), b.n, b.add(0, 0)]
# expect: [103, 6, 6, [7, None], 42, 6, 6]
