# str keys made just now (split off a line, built by an f-string): equal to
# a dict's keys but other objects, some without their hash yet. Counter
# updates through `get` and the item, reads, `get`, stores and `in` find
# their entries by text; an absent word takes the default, a word that is
# no int count and a dict of mixed keys take the general road.
tests = () => {
  counts = dict()
  line = "a bb a ccc bb a dddd"
  for round_ in range(3) {
    for w in line.split() {
      counts[w] = counts.get(w, 0) + 1
    }
  }
  for w in "a ccc".split() {
    counts[w] = counts[w] - 2
  }
  k = f"b{"b"}"
  reads = [counts[k], counts.get(k), counts.get(f"z{1}", -1), k in counts, f"{k}x" in counts]
  counts[f"a"] = 100
  counts[f"e{1}"] = 7
  texts = dict()
  texts["t"] = "x"
  for w in "t t".split() {
    texts[w] = texts.get(w, "") + "y"
  }
  mixed = dict()
  mixed[1] = 1
  for w in "m m".split() {
    mixed[w] = mixed.get(w, 0) + 1
  }
  [counts, reads, texts, mixed]
}
tests()
# expect: [{'a': 100, 'bb': 6, 'ccc': 1, 'dddd': 3, 'e1': 7}, [6, 6, -1, True, False], {'t': 'xyy'}, {1: 1, 'm': 2}]
