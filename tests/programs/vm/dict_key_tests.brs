# `k in d` and `k not in d` on an exact dict, answered from its table for a
# str key in a table of strs (found, absent, a text made just now whose hash
# is not yet known) and an Int key by its value (negative, -1, past two
# digits, in a table of strs); a str in a table of mixed keys and a float or
# a bool equal to an Int key take the general road, and give the same.
tests = () => {
  words = dict()
  for i in range(40) { words[f"w{i}"] = i }
  ints = dict()
  for i in range(-3, 30) { ints[i * 1000] = i }
  ints[-1] = 0
  ints[1152921504606846976] = 1
  mixed = dict()
  mixed["a"] = 1
  mixed[2] = 2
  mixed[2.5] = 3
  out = []
  for i in range(0, 50, 7) {
    out.append([f"w{i}" in words, f"w{i}" not in words, i * 1000 in ints, i not in ints])
  }
  out.append(["w3" in words, "zz" in words, 5 in words, -1 in ints, -2 in ints, 1152921504606846976 in ints])
  out.append(["a" in mixed, "b" in mixed, 2 in mixed, 3 in mixed, 2.0 in mixed, 2.5 in ints, True in ints, False in ints])
  out
}
tests()
# expect: [[True, False, True, False], [True, False, True, True], [True, False, True, True], [True, False, True, True], [True, False, True, True], [True, False, False, True], [False, True, False, True], [False, True, False, True], [True, False, False, True, False, True], [True, False, True, False, True, False, False, True]]
