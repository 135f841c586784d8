# Short-circuit `and` and `or` inside a compiled loop: in an inner while
# loop's condition, the left side ends that loop on some outer turns and the
# right side on others; in an `if`, the left side decides on some turns and
# the right side on others. Both ways run in the compiled code, whichever
# way the recorded turn went.
grid = (size, limit) => {
  inside = 0
  steps = 0
  for p in range(size) {
    cr = 3.0 * p / size - 2.0
    zr = 0.0
    zi = 0.0
    n = 0
    while n < limit and zr * zr + zi * zi < 4.0 {
      t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + 0.3
      zr = t
      n = n + 1
    }
    if n == limit { inside = inside + 1 }
    steps = steps + n
  }
  [inside, steps]
}

# The left side keeps the loop going for small k, the right side for the
# rest.
counts = (m) => {
  total = 0
  for k in range(m) {
    j = 0
    while j < k % 4 or j * j < k { j = j + 1 }
    total = total + j
  }
  total
}

picks = (m, first) => {
  s = 0
  for i in range(first, m) {
    if i % 3 == 0 and i % 5 != 0 { s = s + i }
    if i % 7 == 0 or i % 11 == 5 { s = s + 100 } else { s = s - 1 }
  }
  s
}

[grid(200, 50), grid(7, 1000), counts(300), counts(3), picks(400, 0), picks(400, 1), picks(400, 5)]
# expect: [[73, 4614], [2, 2106], 3598, 3, 30057, 29957, 29958]
