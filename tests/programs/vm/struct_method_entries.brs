# A struct method called with exactly its parameters enters at once, the
# receiver its first slot; one called with fewer (a default filled in) takes
# the general call. Recursion through methods, an early return of a slot and
# a block local to the body come out the same on either road.
struct Node {
  v: int
  depth(self, n) => {
    if n == 0 { return self.v }
    self.depth(n - 1) + 1
  }
  scaled(self, k = 3) => { self.v * k }
  pick(self, flag) => {
    kept = [self.v]
    if flag { return kept }
    { inner = self.v + 1; kept.append(inner) }
    kept
  }
}
n = Node(7)
[n.depth(50), n.scaled(), n.scaled(2), n.pick(True), n.pick(False)]
# expect: [57, 21, 14, [7], [7, 8]]
