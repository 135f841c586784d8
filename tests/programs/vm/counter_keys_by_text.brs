# The counter update of a plain slot key (`w = w.strip(...)`, then
# `d[w] = d.get(w, 0) + 1` or `d[w] = d[w] + n`) whose key is equal to a
# dict's key but another object, without its hash yet: a found count takes
# the step, an absent key the default, a found count that is no int and a
# dict of mixed keys take the instructions one by one, and a missing key
# read by subscript raises there; at the top level too.
count = (text) => {
  d = dict()
  for w in text.split() {
    w = w.strip(".,")
    d[w] = d.get(w, 0) + 1
  }
  for w in "a, bb.".split() {
    w = w.strip(".,")
    d[w] = d[w] - 10
  }
  d["s"] = "x"
  for w in "s s.".split() {
    w = w.strip(".")
    d[w] = d.get(w, "") + "y"
  }
  mixed = dict()
  mixed[1] = 0
  for w in "m, m".split() {
    w = w.strip(",")
    mixed[w] = mixed.get(w, 0) + 2
  }
  [d, mixed]
}
top = dict()
for w in "p q, p. p".split() {
  w = w.strip(".,")
  top[w] = top.get(w, 0) + 1
}
missing = []
for w in "p. r.".split() {
  w = w.strip(".")
  try {
    top[w] = top[w] + 1
  } except {
    e: Exception => { missing.append(w) }
  }
}
[count("a bb, a ccc. bb a"), top, missing]
# expect: [[{'a': -7, 'bb': -8, 'ccc': 1, 's': 'xyy'}, {1: 0, 'm': 4}], {'p': 4, 'q': 1}, ['r']]
