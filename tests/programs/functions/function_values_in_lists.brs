# A function value stored in a list or dict is found again by `in`, index,
# count, remove and as a key, as `==` finds it.
f = (p) => { p }
g = (p) => { p + 1 }
hs = [f, g, f]
d = dict()
d[g] = "g"
found = [f in hs, hs.index(g), hs.count(f), hs[0] == f, hs[0] is f, d[g], g in d]
hs.remove(f)
[found, len(hs), hs[0] is g, f in hs]
# expect: [[True, 1, 2, True, True, "g", True], 2, True, True]
