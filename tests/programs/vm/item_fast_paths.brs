# Item reads and writes, dict.get and list.append where the operands are
# read in place: keys of every kind of word, defaults that are handles,
# negative indexes, a list that grows while a loop walks it, and values
# that are the last handle of their object when they are stored.
d = dict()
d[1] = "int"
d[2.5] = "float"
d[(1 == 2)] = "bool"
d[None] = "none"
d["k" + "ey"] = [1, 2]
d[tuple(1, "a")] = "tuple"
gets = [d.get(1), d.get(2.5), d.get(1 == 2), d.get(None), d.get("key"), d.get(tuple(1, "a")), d.get("nope"), d.get("nope", [7]), d.get(3, "dflt")]
xs = [10, 20, 30]
xs[-1] = xs[0] + xs[-3]
xs[1] = "s" * 2
seen = []
for x in xs {
  if len(seen) < 2 { xs.append(x) }
  seen.append(x)
}
total = 0
for t in tuple(1, 2, 3) { total = total + t }
counts = dict()
for w in ["a", "b", "a", "c", "a"] { counts[w] = counts.get(w, 0) + 1 }
[gets, xs, seen, total, counts["a"], counts["c"], len(counts), d[1], d[None], d[tuple(1, "a")]]
# expect: [['int', 'float', 'bool', 'none', [1, 2], 'tuple', None, [7], 'dflt'], [10, 'ss', 20, 10, 'ss'], [10, 'ss', 20], 6, 3, 1, 3, 'int', 'none', 'tuple']
