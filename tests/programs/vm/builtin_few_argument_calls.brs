# Builtins of two and three arguments called in a function's loop: object
# handles, numbers, nil and bools as arguments, builtin types, a VM function
# as an argument (the general call converts it), a builtin shadowed by a
# function, and failures caught by kind with their text.
double = (x) => { x * 2 }
f = () => {
  out = []
  xs = [1, 2]
  big = 2 ** 70
  for i in range(2) {
    out.append([max(i, 5), min(2.5, i), max("a", "b"), round(2.567, 2), isinstance(i, int), max(True, 0),
                min(xs, [0]), max(big, 1), sorted(range(1, 4)), sorted(map(double, xs)), sum(xs, 10),
                sorted(zip(xs, "ab")), hasattr("s", "upper"), getattr(xs, "nope", None)])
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
# expect: ([[5, 0, 'b', 2.57, True, True, [0], 1180591620717411303424, [1, 2, 3], [2, 4], 13, [(1, 'a'), (2, 'b')], True, None], [5, 1, 'b', 2.57, True, True, [0], 1180591620717411303424, [1, 2, 3], [2, 4], 13, [(1, 'a'), (2, 'b')], True, None], "'>' not supported between instances of 'str' and 'int'", 'none', 'attribute'], 5)
