# Lists, dicts, sets and tuples; slices with steps and negative indexes.
xs = [*range(10)]
d = {"a": 1, "b": 2}
d["c"] = 3
s = set(1, 2, 2, 3)
t = tuple(1, 2, 3)
xs.append(10)
[xs[2:5], xs[::3], xs[-1], len(d), d["c"], len(s), t[1:], xs[::-4], sorted(d)]
# expect: [[2, 3, 4], [0, 3, 6, 9], 10, 3, 3, 3, (2, 3), [10, 6, 2], ['a', 'b', 'c']]
