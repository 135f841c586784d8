# A field write finds the field of each instance's own type, drops the old
# value (a struct that only the field held goes with it), and leaves to the
# general path a frozen instance.
struct A {
  x: int
  y: int
}
struct B {
  y
}
struct Box {
  item
}
sety = (s, v) => { s.y = v }
a = A(1, 2)
b = B(3)
out = []
for i in range(3) {
  sety(a, i * 10)
  sety(b, [i])
  out.append(a.y)
  out.append(b.y)
}
struct A {
  y: int
  x: int
}
a2 = A(7, 8)
sety(a2, 70)
out.append(a2.y)
out.append(a2.x)
box = Box(Box(1))
inner = box.item
box.item = Box(2)
out.append(inner.item)
out.append(box.item.item)
c = B(4)
d = dict()
d[c] = 1
try {
  sety(c, 5)
} except {
  e: RuntimeError => { out.append("frozen") }
  e: TypeError => { out.append("frozen") }
}
out.append(c.y)
out
# expect: [0, [0], 10, [1], 20, [2], 70, 8, 1, 2, 'frozen', 4]
