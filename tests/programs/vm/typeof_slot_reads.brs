# A `typeof` of a slot reads the slot where it lies: the slot keeps its
# value (the only holder of a new list or str, read again after the test),
# a loop's head that is that test runs it each turn, a value of a type
# without a fixed name (a struct) takes the plain road, and a slot whose
# type changes from turn to turn is named anew each time.
struct P { x: int }
walk = (v) => {
  t = typeof(v)
  if t == "list" { return [t, len(v), v[0]] }
  if t == "string" { return [t, v + "!"] }
  if t == "dict" { return [t, sorted(v)] }
  [t, v]
}
count_ints = (xs) => {
  i = 0
  n = 0
  while typeof(xs[i]) == "int" {
    x = xs[i]
    n = n + x
    i = i + 1
  }
  [i, n]
}
f = (n) => { n }
out = []
for i in range(3) {
  fresh = [i, i + 1]
  out.append(walk(fresh))
  out.append(fresh)
  out.append(walk(f"s{i}"))
}
mixed = []
for v in [1, 2.5, "a", [1], {"k": 1}, None, True, P(3), f, tuple(1), set(1), 7] {
  r = walk(v)
  mixed.append(if typeof(r[1]) == "P" { [r[0], r[1].x] } elif r[0] == "function" { [r[0], r[1](5)] } else { r })
}
[out, mixed, count_ints([3, 4, 5, "end", 6])]
# expect: [[['list', 2, 0], [0, 1], ['string', 's0!'], ['list', 2, 1], [1, 2], ['string', 's1!'], ['list', 2, 2], [2, 3], ['string', 's2!']], [['int', 1], ['float', 2.5], ['string', 'a!'], ['list', 1, 1], ['dict', ['k']], ['nil', None], ['bool', True], ['P', 3], ['function', 5], ['tuple', (1,)], ['set', {1}], ['int', 7]], [3, 12]]
