# Builtin functions called by value: no arguments, several, more than the
# few passed from the stack, handles given up as arguments, a builtin
# bound to a receiver, one read from a module, and a builtin's own error.
math = import("math")
f = () => {
  out = []
  xs = [3, 1, 2]
  push = xs.append
  for i in range(3) {
    out.append(len(xs) + abs(0 - i))
    push(i)
  }
  out.append(max(4, 9, 2, 7, 1, 8, 3, 5))
  out.append(min(xs))
  out.append(sorted(xs))
  out.append(math.floor(2.5))
  out.append(math.sqrt(16.0))
  out.append(repr("a" + "b"))
  try { len(5) } except { e: TypeError => { out.append(str(e)) } }
  out
}
f()
# expect: [3, 5, 7, 9, 0, [0, 1, 1, 2, 2, 3], 2, 4.0, "'ab'", "object of type 'int' has no len()"]
