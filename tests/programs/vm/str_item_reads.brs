# A str item read by an Int index from an exact list or tuple takes a
# handle of its own at once: the item itself (the same object), at a
# negative index too, in `+`, comparisons and stores; past the end the
# error is the usual one.
join_items = (xs, n) => {
  s = ""
  for i in range(n) { s = s + xs[i % len(xs)] + xs[-1 - i % len(xs)] }
  s
}
words = ["alpha", "be", "日本", "😀", ""]
pair = tuple("x", "yz")
kept = []
for i in range(len(words)) { kept.append(words[i]) }
same = []
for i in range(len(words)) { same.append(kept[i] is words[i]) }
errors = []
try { words[5] } except {
  e: IndexError => { errors.append(f"IndexError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
[join_items(words, 7), join_items(pair, 3), same, words[1] == "be", pair[-1] + words[-2], errors]
# expect: ['alphabe😀日本日本😀bealphaalphabe😀', 'xyzyzxxyz', [True, True, True, True, True], True, 'yz😀', ['IndexError: list index out of range']]
