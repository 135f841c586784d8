# Every comparison of a slot with a constant or another slot, branched on
# (`while k != 0`, `if i < j`), over each kind of operand pair: Ints, the
# ends of their range and past them, floats with a NaN and a negative zero,
# an Int with a float, bools, strings, None, and a pair that raises.
hi = 70368744177663
tests = (a, b) => {
  r = []
  if a < b { r.append("<") }
  if a <= b { r.append("<=") }
  if a > b { r.append(">") }
  if a >= b { r.append(">=") }
  if a == b { r.append("==") }
  if a != b { r.append("!=") }
  r
}
against_zero = (a) => {
  r = []
  if a < 0 { r.append("<") }
  if a <= 0 { r.append("<=") }
  if a > 0 { r.append(">") }
  if a >= 0 { r.append(">=") }
  if a == 0 { r.append("==") }
  if a != 0 { r.append("!=") }
  r
}
down = (k) => {
  n = 0
  while k != 0 { k = k - 1
    n = n + 1 }
  n
}
pairs = [
  [1, 2], [2, 1], [3, 3], [-hi, hi], [hi + 1, hi], [hi, hi + 1], [1.5, 2.5], [2.5, 2.5],
  [0.0, -0.0], [float("nan"), 1.0], [float("nan"), float("nan")], [1, 1.0], [2, 1.5], [True, 1],
  [False, True], ["a", "b"],
]
out = []
for p in pairs { out.append(tests(p[0], p[1])) }
for a in [-1, 0, 1, 0.0, -0.5, float("nan"), False, hi + 1] { out.append(against_zero(a)) }
out.append([down(5), down(0), down(2.0)])
try { tests(None, 1) } except { e: TypeError => { out.append("None < int") } }
try { against_zero("s") } except { e: TypeError => { out.append("str < int") } }
out
# expect: [['<', '<=', '!='], ['>', '>=', '!='], ['<=', '>=', '=='], ['<', '<=', '!='], ['>', '>=', '!='], ['<', '<=', '!='], ['<', '<=', '!='], ['<=', '>=', '=='], ['<=', '>=', '=='], ['!='], ['!='], ['<=', '>=', '=='], ['>', '>=', '!='], ['<=', '>=', '=='], ['<', '<=', '!='], ['<', '<=', '!='], ['<', '<=', '!='], ['<=', '>=', '=='], ['>', '>=', '!='], ['<=', '>=', '=='], ['<', '<=', '!='], ['!='], ['<=', '>=', '=='], ['>', '>=', '!='], [5, 0, 2], 'None < int', 'str < int']
