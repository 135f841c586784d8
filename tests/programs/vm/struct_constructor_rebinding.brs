# One call site constructs through type objects that a declaration of the
# same name replaces: the type the name held before still makes its own
# instances, the new one its own (its default filled in), in turn.
struct P {
  x
}
old = P
mk = (T, v) => { T(v) }
out = []
for i in range(3) {
  out.append(mk(P, i).x)
}
struct P {
  x
  y = 2
}
for i in range(2) {
  b = mk(old, i + 10)
  c = mk(P, i + 20)
  out.append([str(b), c.x, c.y])
}
out
# expect: [0, 1, 2, ['P(x=10)', 20, 2], ['P(x=11)', 21, 2]]
