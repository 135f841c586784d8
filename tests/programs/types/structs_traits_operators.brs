# Structs with a trait's method, operator methods and field access.
trait Named {
  describe(self) => { f"<{self.name()}>" }
}
struct Vec implements(Named) {
  x: int
  y: int
  op +(self, other) => { Vec(self.x + other.x, self.y + other.y) }
  op ==(self, other) => { self.x == other.x and self.y == other.y }
  name(self) => { f"Vec({self.x}, {self.y})" }
}
v = Vec(1, 2) + Vec(10, 20)
[v.x, v.y, v.describe(), Vec(1, 1) == Vec(1, 1), Vec(1, 1) == Vec(1, 2)]
# expect: [11, 22, '<Vec(11, 22)>', True, False]
