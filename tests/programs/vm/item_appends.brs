# `l.append(s[k])` takes an exact str item of a list or tuple into the
# list at once: the same object, at a negative index too, with the
# append's result used or dropped; items of other kinds, other receivers
# and sources, and an index past the end go the usual way, with the usual
# errors, also at a site that took strs before.
struct Bag {
  got: list
  append(self, v) => { self.got.append(f"<{v}>"); 7 }
}

take = (into, src, keys) => {
  for k in keys { into.append(src[k]) }
  into
}

results = (into, src) => {
  out = []
  for i in range(len(src)) { out.append(into.append(src[i])) }
  out
}

words = ["alpha", "日本", "😀", ""]
pair = tuple("x", "yz")
line = take([], words, [0, 1, -1, 3, 2])
same = []
for i in range(len(words)) { same.append(take([], words, [i])[0] is words[i]) }
mixed = take([], [1, "a", 2.5, [3], None], [0, 1, 2, 3, 4, 1])
grow = ["s"]
for _ in range(3) { grow.append(grow[0]) }
bag = Bag([])
take(bag, words, [0, 1])
errors = []
for case in [[[], words, [4]], [[], pair, [-3]], [[], "abc", [1]], [[], words, ["0"]]] {
  try { errors.append(len(take(case[0], case[1], case[2]))) } except {
    e: IndexError => { errors.append(f"IndexError: {e}") }
    e: TypeError => { errors.append(f"TypeError: {e}") }
    e: RuntimeError => { errors.append(str(e)) }
  }
}
[line, take([], pair, [1, 0, -1]), same, mixed, grow, bag.got, results([], words), errors]
# expect: [['alpha', '日本', '', '', '😀'], ['yz', 'x', 'yz'], [True, True, True, True], [1, 'a', 2.5, [3], None, 'a'], ['s', 's', 's', 's'], ['<alpha>', '<日本>'], [None, None, None, None], ['IndexError: list index out of range', 'IndexError: tuple index out of range', 1, 'TypeError: list indices must be integers or slices, not str']]
