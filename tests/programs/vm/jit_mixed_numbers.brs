# Loops whose operators mix an Int with a float (the Int converted, as the
# interpreter does), and loops around a while loop that their first turns
# leave at once: an escape-time count whose rim points break out in the
# first turn, and one whose first hundred turns do (more than it waits for).
escape = (size, limit) => {
  inside = 0
  turns = 0
  for py in range(size) {
    ci = 2.0 * py / size - 1.0
    for px in range(size) {
      cr = 2.5 * px / size - 2.0
      zr = 0.0
      zi = 0.0
      n = 0
      while n < limit {
        tr = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = tr
        turns = turns + 1
        if zr * zr + zi * zi > 4.0 { break }
        n = n + 1
      }
      if n == limit { inside = inside + 1 }
    }
  }
  inside * 100000 + turns
}
mixed = (count) => {
  a = 0.0
  hits = 0
  for i in range(count) {
    a = a + i * 0.5 - (i - 3) + 0.25 * i
    if i < 7.5 { hits = hits + 1 }
    if 4.0 == i { hits = hits + 100 }
    if i * 1.0 >= 140 { hits = hits + 10000 }
    a = a - 70368744177663 * 0.0 + (i > 2) * 1.5
  }
  [a, hits]
}
once = (count) => {
  total = 0
  for i in range(count) {
    k = 0
    while k < 3 {
      k = k + 1
      if i < 100 { break }
    }
    total = total + k
  }
  total
}
# The first call of each is its function's recorded call.
[escape(24, 40), mixed(150), mixed(150), once(200), once(200)]
# expect: [19209880, [-2123.25, 100108], [-2123.25, 100108], 400, 400]
