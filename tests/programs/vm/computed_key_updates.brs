# Counter updates of a dict by a computed key (`d[i % m] = d.get(i % m, c) +
# n`, and by `+`, `-`, `*`) and through `??` (`d[k] = (d.get(k) ?? c) + n`,
# slot and computed keys, Int and str): new and found keys, a found None,
# counts past one and past two digits, a subtraction, a negative divisor.
# A slot key's update (`d[k] = d.get(k, c) + n`, `d[k] = d[k] - n`) by Int
# keys, by strs, by both at one site, and on a list's items.
# A site whose operands do not fit (a float count, a list, a bool or float
# key equal to an Int, a key past an Int) runs one by one and gives the
# same; so do a zero divisor and a missing item, which fail as one by one.
counts = (n) => {
  d = dict()
  for i in range(n) {
    d[i % 7] = (d.get(i % 7) ?? 0) + i
    d[i % -3] = d.get(i % -3, 100) - 1
    d[i + 1000] = (d.get(i + 1000) ?? 1073741800) + 30
    d[i * 2] = (d.get(i * 2) ?? 1152921504606846970) + i
  }
  for i in range(n) { d[i * 2] = d[i * 2] - 7 }
  d[5] = None
  k = 5
  for i in range(3) { d[k] = (d.get(k) ?? 40) + i }
  s = dict()
  words = ["a", "b", "a"]
  for w in words { s[w] = (s.get(w) ?? 10) + 1 }
  [d[0], d[1], d[6], d[-1], d[-2], d[1000], d[1002], d[38], d[4], d[5], len(d), s]
}
odd = () => {
  d = dict()
  d[True] = 1
  d[2.0] = 1
  xs = [0, 0, 0]
  for i in range(4) {
    d[i % 3] = (d.get(i % 3) ?? 0) + 1
    xs[i % 3] = xs[i % 3] + 1
    d[i + 10] = (d.get(i + 10) ?? 0.5) + 1
  }
  e = dict()
  for i in range(2) { e[i * 70368744177663] = (e.get(i * 70368744177663) ?? 0) + 1 }
  caught = []
  try { d[1 % 0] = (d.get(1 % 0) ?? 0) + 1 } except { err: ZeroDivisionError => { caught.append("zero") } }
  try { d[9 % 5] = d[9 % 5] + 1 } except { err: Exception => { caught.append("missing") } }
  [str(d), xs, str(e), caught]
}
slot_keys = () => {
  d = dict()
  for x in [3, 1, 3, 2, 3] { d[x] = d.get(x, 0) + 1 }
  for x in [3, 2] { d[x] = d[x] - 10 }
  c = [0, 0, 0]
  for i in range(7) {
    k = i % 3
    c[k] = c[k] + 2
    d[k] = d.get(k, 5) + k
  }
  s = dict()
  for w in ["x", "y", "x"] { s[w] = s.get(w, 0) + 1 }
  ws = ["x", "y"]
  for i in range(2) {
    w = ws[i]
    s[w] = s[w] - 3
  }
  m = dict()
  for k in [1, "a", 1, "a", 2] { m[k] = m.get(k, 0) + 1 }
  [str(d), c, str(s), str(m)]
}
[counts(20), odd(), slot_keys()]
# expect: [[7, 24, 1152921504606846985, 94, 93, 1073741830, 1073741830, 1152921504606846982, 1152921504606846998, 43, 45, {'a': 12, 'b': 11}], ['{True: 2, 2.0: 2, 0: 2, 10: 1.5, 11: 1.5, 12: 1.5, 13: 1.5}', [2, 1, 1], '{0: 1, 70368744177663: 1}', ['zero', 'missing']], ['{3: -7, 1: 3, 2: -5, 0: 5}', [6, 4, 4], "{'x': -1, 'y': -2}", "{1: 2, 'a': 2, 2: 1}"]]
