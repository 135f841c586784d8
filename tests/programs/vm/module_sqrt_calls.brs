# math.sqrt in a loop, taken by the VM itself for a float or an int that is
# not negative: the edges of the root (-0.0, inf, nan), a negative argument
# (the function's own error), another namespace's sqrt (cmath's, whose
# result is complex) called from the same site in turns, and the math
# function read as a value.
math = import("math")
cmath = import("cmath")
f = () => {
  out = []
  for x in [-0.0, 2.0, 49, math.inf] { out.append(math.sqrt(x)) }
  out.append(math.copysign(1.0, math.sqrt(-0.0)))
  out.append(math.isnan(math.sqrt(math.nan)))
  for x in [-4.0, -1] {
    try { math.sqrt(x) } except { e: ValueError => { out.append(str(e)) } }
  }
  for pair in [[math, 4.0], [cmath, -4.0], [math, 4.0], [cmath, -4.0]] {
    m = pair[0]
    out.append(m.sqrt(pair[1]))
  }
  root = math.sqrt
  out.append(root(2.25))
  out
}
f()
# expect: [-0.0, 1.4142135623730951, 7.0, 1e999, -1.0, True, "math domain error", "math domain error", 2.0, 2j, 2.0, 2j, 1.5]
