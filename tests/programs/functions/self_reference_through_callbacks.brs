# A local closure that names itself, made by a method that a Python callback
# called (a key function), is the stored value when called later: `is` and
# `==` hold as they do for one made by a direct call.
struct Reg {
  hs: any
  add(self) => {
    w = () => { w }
    self.hs.append(w)
    w
  }
}
r = Reg([])
a = r.add()
c = sorted([1], key=(x) => { r.add(); x })
d = r.hs[1]
[a() is a, a() == a, d() is d, d() == d, d in r.hs, r.hs.index(d)]
# expect: [True, True, True, True, True, 1]
