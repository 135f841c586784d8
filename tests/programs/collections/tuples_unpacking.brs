# Tuples built from values that are the last of their slot and from values
# still held elsewhere, taken apart again by unpacking: exact tuples of the
# right size, lists, strings and ranges, more items than fit in place, a
# tuple of the wrong size, and loops over tuples and lists of strings.
make = (depth) => {
  if depth == 0 { return tuple(None, None) }
  depth = depth - 1
  tuple(make(depth), make(depth))
}

count = (node) => {
  left, right = node
  if left is None { return 1 }
  1 + count(left) + count(right)
}

probe = () => {
  out = []
  out.append(count(make(6)))
  kept = make(2)
  pair = tuple(kept, kept)
  a, b = pair
  out.append(count(a) + count(b) + count(kept))
  word = "ab" * 2
  w1, w2, w3 = tuple(word, word, word + "!")
  out.append(w1 + w2 + w3)
  l1, l2 = [word, 3]
  s1, s2 = "xy"
  r1, r2, r3 = range(3)
  out.append([l1, l2, s1, s2, r1, r2, r3])
  t = tuple(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
  x1, x2, x3, x4, x5, x6, x7, x8, x9, x10 = t
  out.append([x10, x9, x8, x7, x6, x5, x4, x3, x2, x1])
  out.append([x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, word])
  joined = ""
  for piece in [word, "c", word] { joined = joined + piece }
  for piece in tuple("d", word) { joined = joined + piece }
  out.append(joined)
  try {
    q1, q2 = tuple(word, word, word)
  } except {
    e: RuntimeError => { out.append(str(e)) }
  }
  out
}

probe()
# expect: [127, 21, 'abababababab!', ['abab', 3, 'x', 'y', 0, 1, 2], [10, 9, 8, 7, 6, 5, 4, 3, 2, 1], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 'abab'], 'ababcababdabab', 'Cannot unpack 3 values into 2 variables']
