# Recursions entered once: a function becomes hot inside its own recursion
# and is recorded and compiled there (a recorded base case is recorded
# again at a later call), then its interpreted frames call its compiled
# code. A recursion that later meets floats, one of two parameters, one
# whose sums leave the 47-bit Ints and one that raises deep inside give
# the interpreter's results.
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
paths = (r, c) => {
  if r == 0 { return 1 }
  if c == 0 { return 1 }
  paths(r - 1, c) + paths(r, c - 1)
}
half = (x) => {
  if x < 1 { return x }
  half(x - 1) + half(x - 2) * 0 + 1
}
wide = (n) => {
  if n < 1 { return 2 ** 44 }
  wide(n - 1) + wide(n - 1)
}
down = (n) => {
  if n == 0 { return [1][n + 5] }
  down(n - 1) + 1
}
kind = (f) => {
  # The VM's RuntimeError carries the item error's text; the tree-walker
  # lets the IndexError itself out.
  try { f() } except { e: IndexError => { "IndexError: " + str(e) } e: RuntimeError => { str(e) } }
}
[fib(24), paths(9, 9), half(20), half(20.5), wide(12), kind(() => { down(300) }), fib(25)]
# expect: [46368, 48620, 20, 20.5, 72057594037927936, 'IndexError: list index out of range', 75025]
