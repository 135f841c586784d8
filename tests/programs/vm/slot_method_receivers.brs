# VM: a method called on a struct in a slot gets the slot's word as its
# receiver without a count of its own. The receiver a method hands back
# outlives the caller's slot; a method that rebinds its receiver, opens a
# handler or matches a pattern takes its receiver's count; a method deep
# enough to grow the frame stack, one that fails (caught further out, the
# instance still whole), one called with the wrong count or on something
# that is no struct, and one that calls back through a sort key run as
# before; instances made after all that do not take the place of live ones.
struct Node {
  v: int
  next
  me(self) => { self }
  me_later(self, k) => {
    t = k + 1
    self
  }
  plus(self, k) => { self.v + k }
  twice(self) => { self.plus(self.v) }
  depth(self) => {
    if self.next is None { return 1 }
    n = self.next
    n.depth() + 1
  }
  fail_at(self, k) => {
    if self.v == k { return 1 // 0 }
    n = self.next
    n.fail_at(k)
  }
  rebind(self, other) => {
    self = other
    self.v
  }
  guarded(self, k) => {
    try {
      if k == 0 { raise ValueError("zero") }
      self.v
    } except {
      e: ValueError => { 0 - self.v }
    }
  }
  matched(self) => {
    match self.v {
      0 => { "zero" }
      _ => { "more" }
    }
  }
  keyed(self, xs) => { sorted(xs, key=(x) => { x.v - self.v }) }
}

chain = (n) => {
  x = None
  for i in range(n) { x = Node(i, x) }
  x
}

run = () => {
  out = []
  a = Node(7, None)
  b = a.me()
  a = None
  c = Node(8, None)
  out.append([b.v, c.v, b.me_later(1).v, b.plus(3), b.twice()])
  long = chain(3000)
  out.append(long.depth())
  try {
    long.fail_at(10)
  } except {
    e: ZeroDivisionError => { out.append(str(e)) }
  }
  out.append([long.v, long.next.v, long.depth()])
  x = Node(1, None)
  y = Node(2, None)
  out.append([x.rebind(y), x.v, y.v, x.guarded(0), x.guarded(1), x.matched()])
  try {
    x.plus()
  } except {
    e: TypeError => { out.append("count") }
    e: RuntimeError => { out.append("count") }
  }
  for o in [x, {"k": 5}, y] {
    try {
      out.append(o.me_later(0))
    } except {
      e: AttributeError => { out.append("no me_later") }
      e: RuntimeError => { out.append("no me_later") }
    }
  }
  sorted_vs = []
  for n in y.keyed([Node(3, None), Node(1, None), Node(2, None)]) { sorted_vs.append(n.v) }
  out.append(sorted_vs)
  fresh = []
  for i in range(20) { fresh.append(Node(i, None)) }
  out.append([b.v, c.v, x.v, y.v, fresh[19].v, long.depth()])
  out
}
r = run()
[r[0], r[1], r[2], r[3], r[4], r[5], [r[6].v, r[7], r[8].v], r[9], r[10]]
# expect: [[7, 8, 7, 10, 14], 3000, "integer division or modulo by zero", [2999, 2998, 3000], [2, 1, 2, -1, 1, "more"], "count", [1, "no me_later", 2], [1, 2, 3], [7, 8, 1, 2, 19, 3000]]
