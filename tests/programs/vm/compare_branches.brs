# A slot compared with a constant and branched on (`if x < 2`) runs as one
# step for two Ints. One site sees every kind of operand in turn: floats
# (which make the site float-first and back), Ints at the ends of their
# range, integers past them, and operands that raise, caught as the plain
# comparison raises them; a loop's test is entered from its jump back.
lo = -70368744177664
hi = 70368744177663

side = (x) => {
  if x < 2 { "lo" } else { "hi" }
}

edge = (x) => {
  if x < -70368744177664 { "below" } else { "at or above" }
}

half = (x) => {
  if x < 0.5 { "lo" } else { "hi" }
}

caught = (x) => {
  r = "none"
  try { r = side(x) } except { e: TypeError => { r = "type error" } }
  r
}

count = (n) => {
  i = 0
  while i < n { i = i + 1 }
  i
}

kinds = [1, 2, -3, 1.5, 2.5, 1.0, 0, 5, hi, lo, hi + 1, lo - 1, 1, True, False]
out = []
for k in kinds { out.append(side(k)) }
out.append([half(0.25), half(1.0), half(0.5), half(0), half(1), half(0.25), half(-1)])
out.append([edge(lo), edge(lo - 1), edge(hi), edge(-1)])
out.append([caught("a"), caught(None), caught(1), caught([1])])
out.append([count(0), count(7), count(-1), count(2.5)])
out
# expect: ['lo', 'hi', 'lo', 'lo', 'hi', 'lo', 'lo', 'hi', 'hi', 'lo', 'hi', 'lo', 'lo', 'lo', 'lo', ['lo', 'hi', 'hi', 'lo', 'hi', 'lo', 'lo'], ['at or above', 'below', 'at or above', 'at or above'], ['type error', 'type error', 'lo', 'type error'], [0, 7, 0, 3]]
