# Instances of types with different field counts die and are made in turn,
# so that a construction takes a field vector another type's instance
# gave back (numbers only, or holding a list): each keeps its own fields.
struct A {
  x
}
struct C {
  x
  y
  z
}
out = []
for i in range(5) {
  a = A(i)
  c = C(i, i + 1, i + 2)
  a = A(i * 10)
  c = C(1.5, a.x, [i])
  out.append([a.x, c.x, c.y, c.z])
}
out
# expect: [[0, 1.5, 0, [0]], [10, 1.5, 10, [1]], [20, 1.5, 20, [2]], [30, 1.5, 30, [3]], [40, 1.5, 40, [4]]]
