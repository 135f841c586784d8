# Pairs built and unpacked inline: a pair of two handles (one of them the
# same handle twice), of two nils, of a handle and a nil and of two numbers
# (the general build), unpacked back into slots with every kind of item a
# pair may hold: None, bools, negative and big ints, floats, strings and
# nested pairs, a handle first or second beside a word. Each build makes a
# new tuple.
pairs = () => {
  s = "s"
  twice = tuple(s, s)
  leaves = tuple(None, None)
  mixed = tuple(s, None)
  nums = tuple(-7, 2 ** 70)
  a, b = twice
  c, d = leaves
  e, f = mixed
  g, h = nums
  i, j = tuple(True, 1.5)
  k, l = tuple(twice, leaves)
  m, n = k
  o, p = tuple(None, s)
  [a, b, c, d, e, f, g, h, i, j, m + n, l is leaves, tuple(None, None) is leaves, len(twice), o, p]
}
pairs()
# expect: ['s', 's', None, None, 's', None, -7, 1180591620717411303424, True, 1.5, 'ss', True, False, 2, None, 's']
