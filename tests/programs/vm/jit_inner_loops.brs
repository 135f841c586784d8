# Loops inside a hot loop, compiled with it as one trace: an inner loop that
# runs no turn in some outer turns, a value an inner loop may leave unset,
# a guard that fails inside an inner loop after it has run turns and stored
# to a list (the interpreter goes on from that inner loop's head, with the
# locals and lists as they were there and the outer turn's block open), a
# break out of an inner range loop, and a while loop with a break inside a
# range loop.
skipped = () => {
  t = 0
  for i in range(300) { for j in range(i % 2) { t = t + 1 } }
  t
}

last_set = () => {
  last = -1
  total = 0
  for i in range(60) {
    for j in range(i % 3) { last = i * 10 + j }
    total = total + last
  }
  total
}

# Pairs as nbody walks them; ws[k] is an Int from the turn `bad` on, so the
# inner loop's item read stops holding there, after the pair loop has run.
pairs = (ws, n, bad) => {
  acc = [0.0] * n
  for i in range(n) {
    for j in range(i + 1, n) {
      d = ws[i] - ws[j]
      acc[i] = acc[i] + d * 0.5
      acc[j] = acc[j] - d
      if i == bad { ws[j] = 1 }
    }
  }
  acc
}

# A break out of an inner range loop at a point that moves each outer turn.
firsts = (n) => {
  found = 0
  for i in range(n) {
    for j in range(n) {
      if j * j > i { break }
      found = found + j
    }
  }
  found
}

escapes = (size, limit) => {
  inside = 0
  steps = 0
  c = 0.0
  for px in range(size) {
    zr = 0.0
    c = c + 0.05
    n = 0
    while n < limit {
      zr = zr * zr + c
      if zr > 4.0 { break }
      n = n + 1
    }
    steps = steps + n
    if n == limit { inside = inside + 1 }
  }
  [inside, steps]
}

# An inner turn stores a local it computes first (d) and one it adds to
# (t), then an item read of ks stops holding (an Int, or a text that
# raises): the interpreter runs that turn again from the inner loop's head,
# adding to t once, and the raise leaves d as that turn stored it.
stored_then_stopped = (vs, ks, n) => {
  t = 0.0
  d = -1.0
  r = "done"
  try {
    for i in range(n) {
      for j in range(n) {
        d = vs[j] * 2.0
        t = t + d
        u = ks[i] * 1.0
      }
    }
  } except { e: TypeError => { r = "TypeError" } }
  [r, t, d]
}

ws = [0.5, 1.5, 2.5, 4.0, 8.0, 16.0, 0.25, 3.0]
[skipped(), last_set(), firsts(40), pairs([0.5, 1.5, 2.5, 4.0, 8.0, 16.0, 0.25, 3.0], 8, 99), pairs(ws, 8, 3), ws, escapes(12, 40),
 stored_then_stopped([0.5, 1.5, 2.5, 4.0], [1.0, 2.0, 3, 4.0], 4),
 stored_then_stopped([0.5, 1.5, 2.5, 4.0], [1.0, 2.0, "x", 4.0], 4)]
# expect: [150, 17548, 399, [-15.875, -11.375, -6.375, 1.875, 25.875, 77.875, -32.375, -11.75], [-15.875, -11.375, -6.375, 1.875, 23.5, 55.5, -7.5, 3.5], [0.5, 1.5, 2.5, 4.0, 1, 1, 1, 1], [5, 244], ['done', 68.0, 8.0], ['TypeError', 35.0, 1.0]]
