# The hot loop runs a slot or constant load and the operator behind it as
# one step, and a slot load in front of such a pair as one more. Each operator below gets its right operand from a slot and from
# a constant, with numbers it computes inline and with operands it hands
# back (strings, integers past 47 bits, a zero divisor caught), and a jump
# lands on the operator of a pair as a branch joins.
edge = 70368744177663

pairs = (a, b, s, t, big) => {
  out = []
  out.append([a + b, a - b, a * b, a / b, a % b, a + 1, a - 1, a * 3, a / 4, a % 3])
  out.append([a < b, a <= b, a > b, a >= b, a == b, a != b])
  out.append([a < 9, a <= 7, a > 7, a >= 8, a == 7, a != 7])
  out.append([a + 0.5, 0.5 * b, b / 2.0, a < 7.5, b == 2.0])
  out.append([s + t, s + "!", s * 2, s == t, s != "x", s < t])
  out.append([big + big, big * 2, big - 1, big + a, big % 10, big > a])
  out.append(zero(a))
  out.append(branches())
  out
}

zero = (a) => {
  r = 0
  try { r = a / 0 } except { e: ZeroDivisionError => { r = "zero" } }
  first = r
  try { r = a % 0 } except { e: ZeroDivisionError => { r = "mod zero" } }
  [first, r]
}

branches = () => {
  k = 0
  for i in range(5) {
    k = k + (if i < 2 { 10 } else { i })
    j = i
    c = 3
    if j >= c { k = k + 100 }
  }
  k
}

pairs(7, 2, "ab", "cd", edge)
# expect: [[9, 5, 14, 3.5, 1, 8, 6, 21, 1.75, 1], [False, False, True, True, False, True], [True, True, False, False, True, False], [7.5, 1.0, 1.0, True, True], ['abcd', 'ab!', 'abab', False, True, True], [140737488355326, 140737488355326, 70368744177662, 70368744177670, 3, True], ['zero', 'mod zero'], 229]
