# `sorted` whose keys all come out numbers orders the items itself: equal
# keys keep their order (also reversed, `reverse` given as an int too),
# ints and floats compare exactly (-0.0 and 0.0 equal, negatives and
# infinities in their places, keys many bytes apart), and keys it cannot
# order so (a NaN, floats beside ints past 2^53, ints past 64 bits, a str,
# None, a key that fails) leave the order to sorted's own comparisons.
struct S {
  rank: int
  tag: any
}
pairs = [tuple(2, "a"), tuple(1, "b"), tuple(2, "c"), tuple(0, "d"), tuple(1, "e")]
tags = (items) => {
  out = []
  for p in items { out.append(p[1]) }
  out
}
ranks = [S(2, "a"), S(1, "b"), S(2, "c"), S(1, "d")]
named = (items) => {
  out = []
  for s in items { out.append(s.tag) }
  out
}
nan = float("nan")
inf = float("inf")
ends = (v) => { if v > 8 { inf } else { if v < -7 { -inf } else { v } } }
wide = 2 ** 60
huge = 2 ** 70
outcome = (f) => {
  try { f() } except { e: Exception => { f"{e}".split(": ")[-1] } }
}
[tags(sorted(pairs, key=(p) => { p[0] })),
 tags(sorted(pairs, key=(p) => { p[0] }, reverse=True)),
 tags(sorted(pairs, key=(p) => { p[0] }, reverse=1)),
 tags(sorted(pairs, key=(p) => { p[0] > 1 })),
 named(sorted(ranks, key=(s) => { -s.rank })),
 sorted([3, -1, 2, 0, 5], key=(v) => { if v > 1 { v * 0.5 } else { -0.0 * v } }),
 sorted([1, 2, 3], key=(v) => { if v == 2 { nan } else { v * 1.0 } }),
 sorted([wide + 1, 3, wide], key=(v) => { if v == 3 { 1.5 } else { v } }),
 sorted([huge, 5, huge - 1], key=(v) => { v }),
 sorted([wide, -wide, 7], key=(v) => { -v }),
 outcome(() => { sorted([tuple(1, "z"), tuple(2, "y")], key=(p) => { if p[0] == 2 { p[1] } else { p[0] } }) }),
 sorted([tuple(1, "b"), tuple(1, "a")], key=(p) => { p[1] }),
 sorted([4], key=(v) => { None }),
 sorted([], key=(v) => { v }),
 outcome(() => { sorted([1, 0, 2], key=(v) => { 10 // v }) }),
 sorted([2.5, -1.5, 9, -3, 0, -8, 7, -0.5, -0.0], key=ends),
 sorted([2.5, -1.5, 9, -3, 0, -8, 7, -0.5, -0.0], key=ends, reverse=True),
 sorted([70000, -5, 300, -70000, 2 ** 40, -(2 ** 40), 1], key=(v) => { v }),
 tags(sorted(pairs, key=(p) => { p[0] * 100000 - 70000 }, reverse=True))]
# expect: [['d', 'b', 'e', 'a', 'c'], ['a', 'c', 'b', 'e', 'd'], ['a', 'c', 'b', 'e', 'd'], ['b', 'd', 'e', 'a', 'c'], ['a', 'c', 'b', 'd'], [-1, 0, 2, 3, 5], [1, 2, 3], [3, 1152921504606846976, 1152921504606846977], [5, 1180591620717411303423, 1180591620717411303424], [1152921504606846976, 7, -1152921504606846976], "'<' not supported between instances of 'str' and 'int'", [(1, 'a'), (1, 'b')], [4], [], 'integer division or modulo by zero', [-8, -3, -1.5, -0.5, 0, -0.0, 2.5, 7, 9], [9, 7, 2.5, 0, -0.0, -0.5, -1.5, -3, -8], [-1099511627776, -70000, -5, 1, 300, 70000, 1099511627776], ['a', 'c', 'b', 'e', 'd']]
