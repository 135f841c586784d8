# Builtins of one argument called in a function's loop, on object handles
# and numbers: their results (small and huge ints, floats, bools, str, None),
# a builtin type and a Python subclass of one, and a failure caught by kind.
f = () => {
  out = []
  xs = [1, 2, 3]
  for i in range(2) {
    out.append([len(xs), len("abcd"), len({"a": 1}), abs(-2), abs(-2.5), str(7), int("12"),
                float(3), bool(0), bool(xs), repr(None), abs(-(2 ** 70)), sorted([3, 1]), list("ab")])
  }
  try { len(5) } except { e: TypeError => { out.append("type error") } }
  try { int("x") } except { e: ValueError => { out.append("value error") } }
  out
}
f()
# expect: [[3, 4, 1, 2, 2.5, '7', 12, 3.0, False, True, 'None', 1180591620717411303424, [1, 3], ['ab']], [3, 4, 1, 2, 2.5, '7', 12, 3.0, False, True, 'None', 1180591620717411303424, [1, 3], ['ab']], 'type error', 'value error']
