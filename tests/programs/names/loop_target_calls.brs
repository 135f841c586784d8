# A module-level for loop whose body calls a function: the loop variable keeps
# its turn's value across the call's return, a function called in the loop
# sees it, and the outer binding comes back after the loop.
i = 5
t = []
f = () => { i }
for i in range(3) {
  t.append(f())
  t.append(i)
}
pairs = []
a = "a"
for a, b in [[1, 2], [3, 4]] {
  f()
  pairs.append(a + b)
}
n = 0
for x in [10, 20] {
  f()
  n = n + x
}
[t, i, f(), pairs, n]
# expect: [[0, 0, 1, 1, 2, 2], 5, 5, [3, 7], 30]
