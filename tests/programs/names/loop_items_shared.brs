# Module-level loops over strings and lists whose bodies call a function:
# the function sees each item, items kept elsewhere stay what they were, and
# the outer binding comes back after the loop. The same loop in a function.
w = "outer"
seen = []
kept = []
f = () => { seen.append(w) }
words = ["a", "b", f"c{1}"]
for w in words {
  f()
  kept.append(w)
}
for w in words {
  f()
}
rows = [[1], [2, 3], [4, 5, 6]]
sizes = []
for r in rows {
  f()
  sizes.append(len(r))
}
g = (xs) => {
  out = []
  for x in xs {
    out.append(x)
  }
  out
}
[seen, kept, w, sizes, words, g(words), g(rows)]
# expect: [["a", "b", "c1", "a", "b", "c1", "outer", "outer", "outer"], ["a", "b", "c1"], "outer", [1, 2, 3], ["a", "b", "c1"], ["a", "b", "c1"], [[1], [2, 3], [4, 5, 6]]]
