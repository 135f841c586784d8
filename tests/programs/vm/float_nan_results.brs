# A NaN that float arithmetic makes stays a float NaN on every operator path
# (slot pairs and triples, constants, the stack), never a boxed word.
nans = (big) => {
  inf = big * big
  a = inf - inf
  b = inf * 0.0
  c = 0.0 * inf
  d = a + 1.0
  e = -inf + inf
  out = []
  for x in [a, b, c, d, e, a / 2.0] {
    out.append([str(x), x == x, x != x, x < 1.0])
  }
  out
}
nans(1e300)
# expect: [['nan', False, True, False], ['nan', False, True, False], ['nan', False, True, False], ['nan', False, True, False], ['nan', False, True, False], ['nan', False, True, False]]
