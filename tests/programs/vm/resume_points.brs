# A caller taken up again after a callee that the hot call entered has left
# by another road than the hot return: each caller goes on from its call,
# so that every step below runs once, in order.
log = []
# Returns with slots its loop saved.
saved = (n) => {
  k = 1
  for i in range(n) { k = k + i }
  k
}
# Holds a match's bindings when it returns.
matched = (v) => {
  match v {
    (a, b) => { a + b }
    _ => { 0 }
  }
}
# Makes a call with keyword arguments (the call-stack entries are written).
scaled = (x, by = 1) => { x * by }
keyworded = (x) => { r = scaled(x, by = 3); r }
# Catches an error raised in a call of its own.
inner = (x) => { 1 // x }
caught = (x) => { try { r = inner(x); r } except { e: ZeroDivisionError => { -1 } } }
# Tail-calls a function that saves slots.
tail = (x) => { saved(x) }
caller = (x) => {
  log.append(["a", x])
  a = saved(x)
  log.append(["b", a])
  b = matched(tuple(x, a))
  log.append(["c", b])
  c = keyworded(b)
  log.append(["d", c])
  d = caught(x - 2)
  log.append(["e", d])
  e = tail(x)
  log.append(["f", e])
  a + b + c + d + e
}
[caller(2), caller(3), log]
# expect: [19, 37, [['a', 2], ['b', 2], ['c', 4], ['d', 12], ['e', -1], ['f', 2], ['a', 3], ['b', 4], ['c', 7], ['d', 21], ['e', 1], ['f', 4]]]
