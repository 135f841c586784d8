# A product past the 47-bit immediates that a remainder takes at once stays
# in the compiled loop: by a constant or a local, of either sign, with the
# product also used whole (which needs the interpreter's wide Int), and
# past 2^61 and 2^63, where the compiled code hands the loop back.
mods = (lo, hi, m) => {
  a = 0
  b = 0
  c = 0
  for i in range(lo, hi) {
    a = a + i * i % 7
    b = b + (i * -i) % m
    c = c + i * 3 % m
  }
  [a, b, c]
}
whole = (lo, hi) => {
  t = 0
  last = 0
  for i in range(lo, hi) {
    t = t + i * i % 1000
    last = i * i
  }
  [t, last]
}
huge = (lo, hi) => {
  t = 0
  for i in range(lo, hi) {
    t = t + i * i % 97
  }
  t
}
[mods(8388000, 8389000, 13), mods(-8389000, -8388000, -11), whole(8388600, 8388700), huge(1518500240, 1518500260), huge(3037000490, 3037000510)]
# expect: [[2000, 5996, 6005], [1998, -4001, -5001], [50350, 70370270912601], 1127, 1150]
