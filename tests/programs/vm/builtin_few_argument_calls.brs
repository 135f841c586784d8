# Builtins of two and three arguments called in a function's loop: object
# handles, numbers, nil and bools as arguments, builtin types, a VM function
# and a struct instance as arguments (the general call converts them), a
# builtin shadowed by a function, and failures caught by kind with their text.
struct P { x }
double = (x) => { x * 2 }
f = () => {
  out = []
  xs = [1, 2]
  big = 2 ** 70
  p = P(3)
  for i in range(2) {
    out.append([max(i, 5), min(2.5, i), max("a", "b"), round(2.567, 2), isinstance(i, int), max(True, 0),
                min(xs, [0]), max(big, 1), sorted(range(1, 4)), sorted(map(double, xs)), sum(xs, 10),
                sorted(zip(xs, "ab")), hasattr("s", "upper"), getattr(xs, "nope", None),
                getattr(p, "x", 0), hasattr(p, "y")])
  }
  try { max(1, "a") } except { e: TypeError => { out.append(str(e)) } }
  try { max(None, 1) } except { e: TypeError => { out.append("none") } }
  try { getattr(xs, "nope") } except { e: AttributeError => { out.append("attribute") } }
  out
}
g = () => {
  max = (a, b) => { a - b }
  max(9, 4)
}
tuple(f(), g())
# expect: ([[5, 0, 'b', 2.57, True, True, [0], 1180591620717411303424, [1, 2, 3], [2, 4], 13, [(1, 'a'), (2, 'b')], True, None, 3, False], [5, 1, 'b', 2.57, True, True, [0], 1180591620717411303424, [1, 2, 3], [2, 4], 13, [(1, 'a'), (2, 'b')], True, None, 3, False], "'>' not supported between instances of 'str' and 'int'", 'none', 'attribute'], 5)
