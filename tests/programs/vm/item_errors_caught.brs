# A failed item read or store on a list, tuple, dict or str is a
# RuntimeError carrying the Python error's text, on every road (the general
# one, the hot loop's item steps, a key read where it lies in a dict), in a
# function as at the top level: a handler for IndexError or KeyError does
# not take it, one for RuntimeError does.
kind = (f) => {
  try { f() } except {
    e: IndexError => { "IndexError" }
    e: KeyError => { "KeyError" }
    e: RuntimeError => { str(e) }
  }
}
read = (c, k) => { c[k] }
store = (c, k) => { c[k] = 0 }
walk = (c, n) => {
  out = []
  for i in range(n) { out.append(c[i]) }
  out
}
xs = [1, 2]
d = {"a": 1}
t = tuple(1, 2)
s = "ab"
got = [kind(() => { xs[5] }), kind(() => { d["zz"] }), kind(() => { t[3] }), kind(() => { s[9] }),
       kind(() => { read(xs, -3) }), kind(() => { read(d, "zz") }), kind(() => { read(d, 7) }),
       kind(() => { read(t, 2) }), kind(() => { read(s, 2) }), kind(() => { read(xs, "a") }),
       kind(() => { walk(xs, 3) }), kind(() => { walk(t, 3) }), kind(() => { walk(s, 3) }),
       kind(() => { store(xs, 4) }), kind(() => { store(t, 0) }), kind(() => { dict()[[1]] })]
top = "none"
try { xs[5] } except { e: IndexError => { top = "IndexError" } e: RuntimeError => { top = str(e) } }
got.append(top)
try { d["zz"] } except { e: KeyError => { top = "KeyError" } e: RuntimeError => { top = str(e) } }
got.append(top)
got
# expect: ["IndexError: list index out of range", "KeyError: 'zz'", "IndexError: tuple index out of range", "IndexError: string index out of range", "IndexError: list index out of range", "KeyError: 'zz'", "KeyError: 7", "IndexError: tuple index out of range", "IndexError: string index out of range", "TypeError: list indices must be integers or slices, not str", "IndexError: list index out of range", "IndexError: tuple index out of range", "IndexError: string index out of range", "IndexError: list assignment index out of range", "TypeError: 'tuple' object does not support item assignment", "TypeError: unhashable type: 'list'", "IndexError: list index out of range", "KeyError: 'zz'"]
