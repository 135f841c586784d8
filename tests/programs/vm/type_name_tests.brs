# A `typeof` whose name is tested against constants at once (`typeof(v) ==
# "int"`), or stored and tested in a chain (`t = typeof(v)`, `if t ==
# "dict" ... elif t != "list"`), runs those tests beside the loops on the
# name where it lies: the branch taken, the slot's old value dropped, and a
# test of another form (a constant that is no str, `<`, a test of another
# slot) left to the loops, in a function and at the top level; each
# site's outcome kept per name gives the same branches when the names come
# again, in any order, and two sites of one function keep theirs apart.
struct P { x: int }
kind = (v) => {
  t = typeof(v)
  if t == "dict" { return "D" }
  elif t == "list" { return "L" }
  elif t == "string" { return "S" }
  elif t != "float" {
    if t == "int" { return "I" }
    if t == 3 { return "three" }
    if t < "c" { return "below c" }
    return "other " + t
  }
  "F"
}
direct = (v) => {
  out = []
  if typeof(v) == "int" { out.append("int") }
  if typeof(v) != "string" { out.append("not string") } else { out.append("string") }
  out
}
reuse = (xs) => {
  t = [1, 2]
  n = 0
  for x in xs {
    t = typeof(x)
    u = t
    if t == "list" { n = n + 10 } elif u == "int" { n = n + 1 }
  }
  [n, t]
}
vals = [{"a": 1}, [1], "s", 2.5, 7, True, None, P(1), tuple(1), set(1), kind]
kinds = []
for v in vals { kinds.append(kind(v)) }
top = []
for v in vals {
  t = typeof(v)
  if t == "int" { top.append(1) } elif t == "P" { top.append("P") } else { top.append(0) }
}
again = []
for v in vals + vals { again.append(kind(v)) }
for v in [7, "s", 2.5, 7, [1], "s"] { again.append(kind(v)) }
[kinds, direct(3), direct("x"), direct(P(2)), reuse([[1], 2, "a", [3]]), top,
 again == kinds + kinds + ["I", "S", "F", "I", "L", "S"], direct("y") + direct(4) + direct("z") + direct(5)]
# expect: [['D', 'L', 'S', 'F', 'I', 'below c', 'other nil', 'below c', 'other tuple', 'other set', 'other function'], ['int', 'not string'], ['string'], ['not string'], [21, 'list'], [0, 0, 0, 0, 1, 0, 0, 'P', 0, 0, 0], True, ['string', 'int', 'not string', 'string', 'int', 'not string']]
