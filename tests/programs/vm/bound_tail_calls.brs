# A bound method called in tail position from a frame the hot call entered
# takes shares of its code and closure into that frame: its return, and the
# calls that reuse the frame after it, must give them back as the general
# return does.
struct Acc {
  n
  add(self, k) => { self.n + k }
}
via_bound = (a, k) => {
  m = a.add
  m(k)
}
outer = (a, k) => { via_bound(a, k) + 1 }
plain = (x) => { x * 2 }
t = 0
a = Acc(10)
for i in range(300) { t = t + outer(a, i) + plain(i) }
[t, outer(a, 5), via_bound(a, 2), plain(4)]
# expect: [137850, 16, 12, 8]
