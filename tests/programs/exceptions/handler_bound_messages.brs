# The name an except clause binds holds the exception's message, a plain
# string, whatever the protected body or the handler defines (lambdas,
# nested functions, closures over the name): typeof, comparison, len and
# the string methods see a string.
seen = []
try { g = (p) => { p }; [1].z } except { e: Exception => { seen.append(typeof(e)) } }
try { [1].z } except { e: Exception => { seen.append(typeof(e)) } }
try { g = (p) => { p }; [1].z } except { e: Exception => { x = e; seen.append(typeof(x)) } }
try { [1].z } except { e: Exception => { h = (q) => { q }; seen.append(typeof(h(e))) } }
try { [1].z } except { e: Exception => { seen.append([typeof(e.lower()), len(e) > 0, typeof(f"{e}")]) } }

ops = (e) => {
  [typeof(e), e == "boom", e != "boom", len(e), e.upper(), e.split("o"), e + "!", "oo" in e, e[0], f"<{e}>",
   {e: 1}["boom"], e * 2]
}
results = []
try {
  g = (p) => { p + 1 }
  raise ValueError("boom")
} except {
  e: ValueError => { results.append(ops(e)) }
}
try {
  raise ValueError("boom")
} except {
  e: KeyError | ValueError => {
    k = () => { typeof(e) }
    results.append([k(), e == "boom"])
  }
}
try {
  raise ValueError("boom")
} except {
  e: _ => {
    inner = (s) => {
      twice = (t) => { t + t }
      twice(s)
    }
    results.append([typeof(inner(e)), inner(e)])
  }
}

# In a function whose body defines a function, and turn after turn in a loop.
guarded = (n) => {
  try {
    step = (v) => { v * 2 }
    if step(n) > 2 { raise ValueError(f"big {n}") }
    "small"
  } except {
    err: ValueError => { [typeof(err), err, len(err)] }
  }
}
for i in range(3) {
  results.append(guarded(i))
  try {
    f = (p) => { p }
    raise KeyError(f(i))
  } except {
    e: KeyError => { results.append(typeof(e)) }
  }
}
[seen, results]
# expect: [['string', 'string', 'string', 'string', ['string', True, 'string']], [['string', True, False, 4, 'BOOM', ['b', '', 'm'], 'boom!', True, 'b', '<boom>', 1, 'boomboom'], ['string', True], ['string', 'boomboom'], 'small', 'string', 'small', 'string', ['string', 'big 2', 5], 'string']]
