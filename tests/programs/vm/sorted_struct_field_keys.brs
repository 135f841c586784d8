# sorted with a key function that reads fields of struct items: by one
# field, by a tuple of fields, through a branch, `reverse` honoured, equal
# keys keeping their order; the same list as each key computed by a call
# from Python. A field the struct lacks, an item that is no struct, a field
# holding a list and a key that does more than read fields end as they do
# there.
struct P {
  x: int
  y: int
  tag: any
}
ps = [P(3, 1, "c"), P(1, 2, "a"), P(2, 1, "b"), P(1, 1, "d"), P(3, 0, "e"), P(-2, 2, "f")]
tags = (items) => {
  out = []
  for p in items { out.append(p.tag) }
  out
}
why = (key, items) => {
  try {
    tags(sorted(items, key=key))
  } except {
    e: Exception => { f"{e}".split(": ")[-1] }
  }
}
listed = [P(0, 0, [2, 1]), P(0, 0, [1, 5]), P(0, 0, [2, 0])]
[tags(sorted(ps, key=(p) => { p.x })),
 tags(sorted(ps, key=(p) => { p.y })),
 tags(sorted(ps, key=(p) => { tuple(p.y, p.x) })),
 tags(sorted(ps, key=(p) => { tuple(-p.x, p.tag) }, reverse=True)),
 tags(sorted(ps, key=(p) => { if p.y > 1 { p.x } else { p.x * 10 } })),
 tags(sorted(tuple(P(1, 0, "t"), P(0, 0, "u")), key=(p) => { p.x })),
 tags(sorted(listed, key=(p) => { p.tag })),
 tags(sorted(ps, key=(p) => { p.tag == "a" or p.x > 2 })),
 why((p) => { p.z }, ps),
 why((p) => { p.yy }, ps),
 why((p) => { p.x }, [P(1, 1, "a"), 5]),
 why((p) => { p.x }, [5, P(1, 1, "a")]),
 tags(sorted(ps, key=(p) => { p == p }))]
# expect: [['f', 'a', 'd', 'b', 'c', 'e'], ['e', 'c', 'b', 'd', 'a', 'f'], ['e', 'd', 'b', 'c', 'f', 'a'], ['f', 'd', 'a', 'b', 'e', 'c'], ['f', 'a', 'd', 'b', 'c', 'e'], ['u', 't'], [[1, 5], [2, 0], [2, 1]], ['b', 'd', 'f', 'c', 'a', 'e'], "'P' has no attribute 'z'", "'P' has no attribute 'yy'", "'int' object has no attribute 'x'", "'int' object has no attribute 'x'", ['c', 'a', 'b', 'd', 'e', 'f']]
