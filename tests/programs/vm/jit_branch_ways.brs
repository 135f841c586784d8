# Branches of a hot loop's turn that go one way in some turns and the other
# way in others, each way a few Int statements: with and without an else,
# the recorded turn on either side, a branch inside an inner loop, a way
# whose product passes 2^47 and then 2^63 as the loop goes on, and a way
# whose remainder meets a zero divisor, and an inner loop whose first
# turns break at once.
# expect: [[[9900, -30000], [10100, -30000], [15150, 100], [30000, 200], [334, 333], [1000000000000000000000000000000, 570]], 'zero', 161, 917]
parity = (n, start) => {
  up = 0
  down = 0
  for k in range(start, start + n) {
    if k % 2 == 0 { up = up + k } else { down = down - k * 3 }
  }
  [up, down]
}

# No else: the way is taken one turn in three, or all but one in three.
thirds = (n, seldom) => {
  t = 0
  hits = 0
  for i in range(n) {
    if (i % 3 == 0) == seldom { hits = hits + 1 }
    t = t + hits
  }
  [t, hits]
}

# Inside an inner while loop's turns, and after it.
inner = (n) => {
  total = 0
  odd = 0
  for i in range(n) {
    j = 0
    while j < i % 5 {
      if (i + j) % 2 == 1 { odd = odd + 1 } else { total = total + j }
      j = j + 1
    }
    if odd > total { total = total + 2 } else { odd = odd + 1 }
  }
  [total, odd]
}

# Every fourth turn multiplies by 1000: past 2^47 at the 5th such turn, past
# 2^63 at the 7th.
growing = (n) => {
  big = 1
  small = 0
  for i in range(n) {
    if i % 4 == 3 { big = big * 1000 } else { small = small + i }
  }
  [big, small]
}

# The way not recorded divides by zero at i == 41.
remainders = (n) => {
  r = 0
  for i in range(n) {
    d = 41 - i
    if i % 2 == 0 { r = r + 1 } else { r = r + i % d }
  }
  r
}

# An inner loop whose first turns break at once (the recorded turn does),
# later ones going around, with a float it stores before it reads it.
escapes = (n) => {
  count = 0
  for k in range(n) {
    z = 0.0
    c = (n - k) * 0.01
    m = 0
    while m < 20 {
      w = z * z + c
      z = w
      if z > 2.0 { break }
      m = m + 1
    }
    count = count + m
  }
  count
}

result = [parity(200, 0), parity(200, 1), thirds(300, True), thirds(300, False), inner(200), growing(40)]
caught = "none"
try { remainders(100) } except { e: ZeroDivisionError => { caught = "zero" } }
[result, caught, remainders(39), escapes(300)]
