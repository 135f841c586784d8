# sorted with a key function that only computes over plain items (numbers,
# strs, bools, None, tuples of those): the same list as each key computed by
# a call from Python, equal keys keeping their order, `reverse` honoured; a
# key that fails, keys that cannot be compared and a bad `reverse` fail as
# they do there.
nums = [5, -3, 8, 0, -3, 12, 7]
pairs = [tuple("b", 2), tuple("a", 2), tuple("c", 1), tuple("d", 3)]
words = ["pear", "Fig", "apple", "kiwi", "date"]
by_mod = sorted(nums, key=(v) => { v % 4 })
by_neg = sorted(nums, key=(v) => { -v }, reverse=True)
by_second = sorted(pairs, key=(p) => { p[1] })
by_len = sorted(words, key=(w) => { if len(w) > 0 { 0 } else { 1 } })
by_tail = sorted(words, key=(w) => { tuple(w[-1], w) })
mixed = sorted([2.5, True, None, 1], key=(v) => { v is None })
empty = sorted([], key=(v) => { -v })
fails = (items, key) => {
  try {
    sorted(items, key=key)
    "sorted"
  } except {
    e: ZeroDivisionError => { "failed" }
    e: TypeError => { "failed" }
    e: RuntimeError => { "failed" }
  }
}
[by_mod, by_neg, by_second, by_len, by_tail, mixed, empty,
 fails([1, 0, 2], (v) => { 10 // v }), fails([1, "a"], (v) => { v }), fails(nums, (v) => { v + "x" })]
# expect: [[8, 0, 12, 5, -3, -3, 7], [-3, -3, 0, 5, 7, 8, 12], [('c', 1), ('b', 2), ('a', 2), ('d', 3)], ['pear', 'Fig', 'apple', 'kiwi', 'date'], ['apple', 'date', 'Fig', 'kiwi', 'pear'], [2.5, True, 1, None], [], 'failed', 'failed', 'failed']
