# Recursion is bounded by memory, not by a small count of calls: a function
# that is not tail-recursive runs 100,000 calls deep, and so does a list
# built by recursion; the stack is as it was afterwards.
f = (n) => { if n == 0 { 0 } else { 1 + f(n - 1) } }
build = (n) => {
  if n == 0 { return [] }
  r = build(n - 1)
  r.append(n)
  r
}
xs = build(100000)
[f(100000), len(xs), xs[0], xs[-1], f(3)]
# expect: [100000, 100000, 1, 100000, 3]
