# A method call site's record of what it entered: a type declared anew on
# every turn of a loop runs its own method each time, a site run both by
# the program and by a call from a Python builtin (a sort key, on a VM of
# its own) enters the right method on either, a method that declares a
# type while it runs does not disturb the site that called it, a site that
# meets three types in turn (one more than it keeps) runs each one's own
# method, a site that meets a dict between instances calls the dict's
# method, and a call with the wrong count after a hit fails as the general
# call does.
struct P {
  v: int
  key(self) => { 0 - self.v }
}
key_of = (o) => { o.key() }
struct Box {
  v: int
  get(self, k, d) => { self.v + k + d }
}
get_of = (o) => { o.get(1, 2) }
struct Two {
  v: int
  get(self, k, d) => { self.v * 2 }
}
struct Three {
  v: int
  get(self, k, d) => { self.v * 3 }
}
run = () => {
  out = []
  for i in range(3) {
    struct T {
      v: int
      get(self) => { self.v + i * 100 }
    }
    t = T(i)
    out.append(t.get())
    out.append(t.get())
  }
  items = [P(1), P(3), P(2)]
  out.append(key_of(items[0]))
  for o in sorted(items, key=key_of) { out.append(o.v) }
  out.append(key_of(items[1]))
  struct Q {
    v: int
    make(self) => {
      struct R {
        w: int
        get(self) => { self.w }
      }
      R(self.v).get() + 1
    }
  }
  q = Q(5)
  for i in range(3) { out.append(q.make()) }
  d = dict()
  d[1] = 40
  for i in range(2) {
    out.append(get_of(Box(i)))
    out.append(get_of(d))
  }
  try { out.append(Box(1).get(1)) } except { e: TypeError => { out.append("arity") } }
  for i in range(2) {
    for o in [Box(1), Two(1), Three(1), Two(2)] { out.append(get_of(o)) }
  }
  out
}
run()
# expect: [0, 0, 101, 101, 202, 202, -1, 3, 2, 1, -3, 6, 6, 6, 3, 40, 4, 40, "arity", 4, 2, 3, 4, 4, 2, 3, 4]
