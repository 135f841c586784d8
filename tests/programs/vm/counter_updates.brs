# `d[k] = d.get(k, c) + n` and `d[k] = d[k] +/- n` on slots run in one step
# for an exact dict, a str key and a small int: a new key takes the default,
# a found count the step, a subtraction goes below zero, and a step from a
# slot may carry the count past the immediate ints, and a key made at run
# time is looked up before its hash is kept. Everything else runs
# the instructions one by one with their own answers: a float count, a
# non-int step or default, a count past the small ints, int and tuple keys,
# a list, and the KeyError of a missing key read by subscript.
count = (words, step) => {
  d = dict()
  for w in words {
    d[w] = d.get(w, 0) + 1
  }
  w = "a"
  d[w] = d[w] - 5
  big = "big"
  d[big] = d.get(big, 70368744177663) + step
  d[big] = d[big] + step
  f = "f"
  d[f] = 1.5
  d[f] = d.get(f, 0) + 1
  s = "s"
  d[s] = d.get(s, "") + "x"
  half = 0.5
  h = "h"
  d[h] = d.get(h, 0) + half
  k = 7
  d[k] = d.get(k, 0) + 1
  d[k] = d[k] + 1
  fresh = f"k{k}"
  d[fresh] = d.get(fresh, 0) + 1
  d[fresh] = d.get(fresh, 0) + 1
  t = tuple("x", 1)
  d[t] = d.get(t, 0) + 1
  xs = [1, 2]
  i = 1
  xs[i] = xs[i] + 10
  missing = "missing"
  caught = "none"
  try {
    d[missing] = d[missing] + 1
  } except {
    e: Exception => { caught = "raised" }
  }
  [d["a"], d["b"], d[big], d[f], d[s], d[h], d[k], d["k7"], d[t], xs, caught, missing in d]
}
count(["a", "b", "a", "c", "a"], 2)
# expect: [-2, 1, 70368744177667, 2.5, 'x', 0.5, 2, 2, 1, [1, 12], "raised", False]
