# Item reads and writes and the get/append methods on dicts, lists and tuples,
# with keys of every kind (str, non-ASCII str, tuple, int, float, bool).
d = dict()
words = ["a", "bé", "c", "a", tuple(1, 2), 3, 2.5, (1 == 1)]
for w in words { d[w] = d.get(w, 0) + 1 }
xs = []
xs.append(d.get("zz"))
xs.append(d.get("zz", [1]))
xs.append(d.get(tuple(1, 2)))
xs.append(words[-1])
xs.append(words[1])
ys = [0, 0]
ys[1] = "x"
t = tuple(4, 5)
[d["a"], d["bé"], d[3], d[2.5], d[(1 == 1)], len(d), xs, ys, t[0], t[-1], ",".join(["p", "q"]), "ab".upper(), sorted(d.values())]
# expect: [2, 1, 1, 1, 1, 7, [None, [1], 1, True, 'bé'], [0, 'x'], 4, 5, 'p,q', 'AB', [1, 1, 1, 1, 1, 1, 2]]
