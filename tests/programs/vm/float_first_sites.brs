# An operator site that meets two floats switches to a form of its
# instruction that tests for floats first, and back when it meets two Ints;
# a result that a StoreLocal takes right after goes into the slot at once.
# Each site below runs with Ints, floats, Ints again and mixed operands, on
# every shape (the stack, a slot or a constant operand, two slots, a slot
# and a constant, a constant and a slot, each with a store behind, two slot
# products and their sum), with -0.0, a NaN, an infinity, a zero divisor
# and an Int past 47 bits.
shapes = (a, b) => {
  s = "a string the store replaces"
  s = a + b
  d = a - b
  p = a * b
  m = 2.0 * a
  c = a * a - b * b
  n = a + 1
  e = a - 1
  r = (a + b) * (a - b)
  h = a / 2
  md = a % 3
  z = 3
  g = a * a + z * z
  w = z * z - a * b
  k = if a < b { a + b } else { a - b }
  [str(s), str(d), str(p), str(m), str(c), str(n), str(r), str(h), str(md), str(g), str(w), str(k), str(e),
   a < b, a <= b, a > 2.0, a >= b, a == b, b < 1.5, str(3.0 * b - a)]
}

quotients = (xs) => {
  out = []
  for x in xs {
    q = 0
    try { q = 1.0 / x } except { e: ZeroDivisionError => { q = "zero" } }
    out.append(q)
  }
  out
}

alternating = () => {
  total = 0
  acc = 0.0
  for i in range(8) {
    x = if i % 2 == 0 { i } else { i + 0.5 }
    total = total + x
    acc = acc * 1.5 + x
  }
  [total, acc]
}

edge = 70368744177663
inf = 1e308 * 10.0
[shapes(3, 4), shapes(1.5, -0.0), shapes(3, 4), shapes(2, 0.5), shapes(-0.0, -0.0),
 shapes(inf, inf), shapes(edge, 1), shapes(0 - edge, edge), shapes(6, 4),
 quotients([2.0, 4.0, 0.0, -0.0, 8.0, 0, 5]), alternating()]

# expect: [['7', '-1', '12', '6.0', '-7', '4', '-7', '1.5', '0', '18', '-3', '7', '2', True, True, True, False, False, False, '9.0'], ['1.5', '1.5', '-0.0', '3.0', '2.25', '2.5', '2.25', '0.75', '1.5', '11.25', '9.0', '1.5', '0.5', False, False, False, True, False, True, '-1.5'], ['7', '-1', '12', '6.0', '-7', '4', '-7', '1.5', '0', '18', '-3', '7', '2', True, True, True, False, False, False, '9.0'], ['2.5', '1.5', '1.0', '4.0', '3.75', '3', '3.75', '1.0', '2', '13', '8.0', '1.5', '1', False, False, False, True, False, True, '-0.5'], ['-0.0', '0.0', '0.0', '-0.0', '0.0', '1.0', '-0.0', '-0.0', '0.0', '9.0', '9.0', '0.0', '-1.0', False, True, False, True, True, True, '0.0'], ['inf', 'nan', 'inf', 'inf', 'nan', 'inf', 'nan', 'inf', 'nan', 'inf', '-inf', 'nan', 'inf', False, True, True, True, True, False, 'nan'], ['70368744177664', '70368744177662', '70368744177663', '140737488355326.0', '4951760157141380362108141568', '70368744177664', '4951760157141380362108141568', '35184372088831.5', '0', '4951760157141380362108141578', '-70368744177654', '70368744177662', '70368744177662', False, False, True, True, False, True, '-70368744177660.0'], ['0', '-140737488355326', '-4951760157141380362108141569', '-140737488355326.0', '0', '-70368744177662', '0', '-35184372088831.5', '0', '4951760157141380362108141578', '4951760157141380362108141578', '0', '-70368744177664', True, True, False, False, False, False, '281474976710652.0'], ['10', '2', '24', '12.0', '20', '7', '20', '3.0', '0', '45', '-15', '2', '5', False, False, True, True, False, False, '6.0'], [0.5, 0.25, 'zero', 'zero', 0.125, 'zero', 0.2], [30.0, 92.3671875]]
