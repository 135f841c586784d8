# A field read by name finds the field of each instance's own type: one
# function reads `y` in turn from instances of two types that keep it in
# different places, then from a type declared again in another order.
struct A {
  x: int
  y: int
}
struct B {
  y: int
}
gety = (s) => { s.y }
out = []
for i in range(3) {
  out.append(gety(A(i, i * 10)))
  out.append(gety(B(i + 100)))
}
struct A {
  y: int
  x: int
}
out.append(gety(A(7, 8)))
out
# expect: [0, 100, 10, 101, 20, 102, 7]
