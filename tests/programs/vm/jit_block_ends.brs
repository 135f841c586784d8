# A hot loop whose turn runs two `for i` loops one after the other: the
# second saves and restores the first one's `i`, which the end of the first
# one's block has set nil, so the trace knows the slot nil there. Guards
# fail in the second loop (an item that is an Int from turn `bad` on) and
# in the outer turn (the branch taken at turn `bad`); the interpreter goes
# on with the locals the trace handed back.
steps = (xs, vs, n, bad) => {
  t = 0.0
  for k in range(n) {
    for i in range(3) {
      for j in range(i + 1, 3) { vs[i] = vs[i] + xs[j] * 0.5 }
    }
    for i in range(3) {
      xs[i] = xs[i] + vs[i]
      t = t + xs[i]
    }
    if k == bad { xs[1] = 2 }
  }
  [t, xs, vs]
}

[steps([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], 40, 99), steps([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], 40, 20)]
# expect: [[768108.5, [85998.5, 1232.0, 3.0], [8095.0, 60.0, 0.0]], [531102.5, [53081.0, 885.5, 3.0], [4803.25, 60.0, 0.0]]]
