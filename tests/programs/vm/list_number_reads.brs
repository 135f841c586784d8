# Number items read from lists and tuples, at the top level and in a loop
# of a function: floats, small ints, ints past one digit, bools (not ints
# here), negative indexes, and reads past either end.
xs = [1.5, -7, 2 ** 40, 2 ** 80, 1 == 1, "s"]
t = tuple(0.25, 3)
sum_at = (ys, idx) => {
  out = []
  for i in idx { out.append(ys[i]) }
  out
}
got = [sum_at(xs, [0, 1, 2, 3, 4, 5, -6, -1]), sum_at(t, [1, -2]), xs[-4] + t[0]]
try { xs[6] } except { e: Exception => { got.append(str(e)) } }
for at in [6, -7] {
  try { sum_at(xs, [at]) } except { e: Exception => { got.append(str(e)) } }
}
got
# expect: [[1.5, -7, 1099511627776, 1208925819614629174706176, True, 's', 1.5, 's'], [3, 0.25], 1099511627776.25, 'IndexError: list index out of range', 'IndexError: list index out of range', 'IndexError: list index out of range']
