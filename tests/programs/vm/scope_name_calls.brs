# A call `f(n - 1)` of a function read from the closure scope is made in the
# step that reads the name and computes the argument. Where that step does
# not apply (a callee with a parameter more, which has a default, an argument
# that leaves the Int range, a callee that is no VM function, a recursion
# deeper than any before, whose frames are made on the way) the general call
# gives the same result or error.
count = (n) => {
  if n < 1 { return 0 }
  count(n - 1) + 1
}
with_default = (n, k = 2) => {
  if n < 1 { return k }
  with_default(n - 1) + 1
}
ident = (x) => { x }
low = (n) => { ident(n - 1) }
struct Box { v }
boxed = (n) => { Box(n - 1).v }
text = (n) => { str(n - 1) }
down = (n) => {
  if n < 1 { return [] }
  [n] + down(n - 1)
}
wrong = (s) => {
  try { ident(s - 1) } except { e: TypeError => { str(e) } }
}
[count(50), count(300), with_default(3), low(-(2 ** 46)), low(2 ** 80), boxed(7), text(7),
 down(3), wrong("s")]
# expect: [50, 300, 5, -70368744177665, 1208925819614629174706175, 6, "6", [3, 2, 1], "unsupported operand type(s) for -: 'str' and 'int'"]
