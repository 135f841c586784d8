# `for` over the iterators of builtin types (a list's and a tuple's of the
# module's own, a dict's keys, items and values, a set's, a str's, a
# range's, enumerate and zip) takes each one's handle at once; the items
# they give are converted as ever (numbers, strs, pairs, structs).
struct P { x: int }
walk = (xs) => {
  out = []
  for x in xs { out.append(x) }
  out
}
d = {"a": 1, "b": [2], "c": P(3)}
nested = []
for k in d { for ch in k { nested.append(ch) } }
[walk([1, "two", 3.5]), walk(tuple(4, 5)), walk(d), walk(d.items())[1], walk(d.items())[2][1].x, walk(d.values())[2].x, walk(set(7)),
 walk("héllo"), walk(range(2, 5)), walk(enumerate(["p", "q"])), walk(zip([1, 2], ["x", "y"])), nested]
# expect: [[1, 'two', 3.5], [4, 5], ['a', 'b', 'c'], ('b', [2]), 3, 3, [7], ['h', 'é', 'l', 'l', 'o'], [2, 3, 4], [(0, 'p'), (1, 'q')], [(1, 'x'), (2, 'y')], ['a', 'b', 'c']]
