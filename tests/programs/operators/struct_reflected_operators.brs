# Operators: a struct on the right of a commutative operator reuses its
# method; on the right of a non-commutative one it has no reflected form, so
# `5 - p` is refused rather than answered with p - 5.
struct P {
  v
  op +(self, o) => { self.v + o }
  op -(self, o) => { self.v - o }
}
p = P(10)
r = "computed"
try { r = 5 - p } except { TypeError => { r = "refused" } }
[p - 5, 5 + p, r]
# expect: [5, 15, 'refused']
