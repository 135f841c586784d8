# Brisel functions called back from Python in a program that has made no
# struct yet: a callback that declares a struct type hands back instances
# of a type the caller knows, whether returned or kept in a list, and a
# later callback that declares it again (the caller's type then exists).
collect = (it) => {
  out = []
  for v in it { out.append(v) }
  out
}
keep = []
make = (v) => {
  struct Box { n }
  b = Box(v * 2)
  keep.append(b)
  b
}
plain = sorted([3, 1, 2], key=(v) => { -v })
boxes = collect(map(make, [1, 2, 3]))
again = collect(map(make, [5]))
ns = collect(map((b) => { b.n }, boxes))
by_n = sorted(keep, key=(b) => { -b.n })
[plain, ns, len(keep), keep[2].n, again[0].n, typeof(boxes[0]), collect(map((b) => { b.n }, by_n))]
# expect: [[3, 2, 1], [2, 4, 6], 4, 6, 10, 'Box', [10, 6, 4, 2]]
