# Dict reads and stores of Int keys (`d.get(k, c)`, `d.get(k) ?? c`,
# `d[k] = v`, the counter updates `d[a % b] = d.get(a % b, c) + n` and
# `d[k] = d[k] - n`) find the key's entry in an exact dict's table by the
# key's value: new and found keys, negative operands of the modulo, counts
# past one digit and past the immediate ints, a float, bool or nil stored
# over an int, deleted entries, tables of 1-, 2- and 4-byte indices, str
# keys beside int keys. A bool or float key equal to the int is left to the
# dict's own lookup, and a missing key read by subscript and a zero divisor
# fail as they do one by one.
updates = (n, m) => {
  d = dict()
  for i in range(n) {
    d[i % m] = d.get(i % m, 0) + i
    d[i % -3] = d.get(i % -3, 0) + 1
    d[(0 - i) % 5 + 100] = (d.get((0 - i) % 5 + 100) ?? 7) - i
    d[i - 1000] = d.get(i - 1000, 70368744177663) + i
  }
  d["s"] = 1
  for i in range(n) {
    d[i % m] = d[i % m] + 1073741800
  }
  d.pop(3)
  for i in range(4) {
    d[i % m] = d.get(i % m, 0) + 1
  }
  k = 0
  for i in range(30) {
    k = i % 4
    d[k] = d.get(k, 0) + 2
    d[k] = d[k] - 1
  }
  [d[0], d[1], d[2], d[3], d[-1], d[-2], d[0 - 0], d[100], d[104], d[-1000], d[-999], d[1 - 1000], len(d)]
}
odd_keys = () => {
  d = dict()
  d[True] = 5
  d[2.0] = 1.5
  d[7] = None
  for i in range(3) {
    d[i % 3] = d.get(i % 3, 0) + 1
    d[i % 3 + 5] = (d.get(i % 3 + 5) ?? 10) + 1
  }
  caught = []
  try { d[9 % 5] = d[9 % 5] + 1 } except { e: RuntimeError => { caught.append(str(e)) } }
  try { d[1 % 0] = d.get(1 % 0, 0) + 1 } except { e: ZeroDivisionError => { caught.append("zero") } }
  xs = [0, 0, 0]
  for i in range(7) { xs[i % 3] = xs[i % 3] + 1 }
  e = dict()
  for i in range(3) {
    e[i + 11] = 2.5
    e[i + 11] = e.get(i + 11) + i
    e[i + 20] = i == 1
    e[i + 30] = None
    e[i + 30] = (e.get(i + 30) ?? 4) + 1
  }
  [str(d), caught, xs, str(e)]
}
wide = () => {
  d = dict()
  for r in range(2) {
    for i in range(40000) {
      d[i + 0] = d.get(i + 0, 0) + r + 1
    }
  }
  total = 0
  for i in range(0, 40000, 997) { total = total + d[i] }
  [len(d), total, d[39999]]
}
[updates(2000, 7), odd_keys(), wide()]
# expect: [[307090441761, 307090441381, 307090441667, 8, 1665, 1665, 307090441761, -397893, -398289, 70368744177663, 70368744177664, 70368744177664, 2001], ['{True: 6, 2.0: 2.5, 7: 11, 0: 1, 5: 11, 6: 11}', ['KeyError: 4', 'zero'], [3, 2, 2], '{11: 2.5, 20: False, 30: 5, 12: 3.5, 21: True, 31: 5, 13: 4.5, 22: False, 32: 5}'], [40000, 123, 3]]
