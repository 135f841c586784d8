# A small Int constant is read from the hot instruction itself: the test of
# a slot against it (`if n < 2`) and the argument of a call read from the
# scope (`f(n - 1)`). The constants at the ends of that short range and past
# them, negative ones, a float constant, and slots that hold no small Int (a
# float, a NaN, a bool, a big integer, the ends of the Int range, a string,
# None) give the results and errors of the plain operators.
hi = 70368744177663
below = (n) => {
  r = []
  if n < 2 { r.append("2") }
  if n < -3 { r.append("-3") }
  if n < 16383 { r.append("top") }
  if n < 16384 { r.append("past top") }
  if n < -16384 { r.append("bottom") }
  if n < -16385 { r.append("past bottom") }
  if n < 2.5 { r.append("2.5") }
  r
}
# `n - c` pushed with the function the scope gives, for the constants of
# `below`; `ident` hands its argument back.
ident = (x) => { x }
minus = (n) => {
  [ident(n - 1), ident(n - -3), ident(n - 16383), ident(n - 16384), ident(n - -16384), ident(n - -16385),
   ident(n - 0.5)]
}
count = (n) => {
  if n < 1 { return 0 }
  count(n - 1) + 1
}
values = [0, 1, 2, -3, -4, 16382, 16383, 16384, -16384, -16385, -16386, 2.4, 2.5, float("nan"), True, False,
          hi, -hi - 1, hi + 1, -hi - 2, 2 ** 80]
out = []
for v in values { out.append(below(v)) }
for v in [0, 16383, -16384, 2.5, True, -hi - 1, hi] { out.append(minus(v)) }
out.append(count(100))
try { below("s") } except { e: TypeError => { out.append(str(e)) } }
try { below(None) } except { e: TypeError => { out.append(str(e)) } }
try { minus("s") } except { e: TypeError => { out.append(str(e)) } }
out
# expect: [['2', 'top', 'past top', '2.5'], ['2', 'top', 'past top', '2.5'], ['top', 'past top', '2.5'], ['2', 'top', 'past top', '2.5'], ['2', '-3', 'top', 'past top', '2.5'], ['top', 'past top'], ['past top'], [], ['2', '-3', 'top', 'past top', '2.5'], ['2', '-3', 'top', 'past top', 'bottom', '2.5'], ['2', '-3', 'top', 'past top', 'bottom', 'past bottom', '2.5'], ['top', 'past top', '2.5'], ['top', 'past top'], [], ['2', 'top', 'past top', '2.5'], ['2', 'top', 'past top', '2.5'], [], ['2', '-3', 'top', 'past top', 'bottom', 'past bottom', '2.5'], [], ['2', '-3', 'top', 'past top', 'bottom', 'past bottom', '2.5'], [], [-1, 3, -16383, -16384, 16384, 16385, -0.5], [16382, 16386, 0, -1, 32767, 32768, 16382.5], [-16385, -16381, -32767, -32768, 0, 1, -16384.5], [1.5, 5.5, -16380.5, -16381.5, 16386.5, 16387.5, 2.0], [0, 4, -16382, -16383, 16385, 16386, 0.5], [-70368744177665, -70368744177661, -70368744194047, -70368744194048, -70368744161280, -70368744161279, -70368744177664.5], [70368744177662, 70368744177666, 70368744161280, 70368744161279, 70368744194047, 70368744194048, 70368744177662.5], 100, "'<' not supported between instances of 'str' and 'int'", "'<' not supported between instances of 'NoneType' and 'int'", "unsupported operand type(s) for -: 'str' and 'int'"]
