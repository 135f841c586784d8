# `k in s` and `k not in s` on an exact set, answered from its table for an
# exact str or an Int: sets large enough for long probes, with removed
# entries on the way, every candidate tested (present and absent); negative
# Ints and -1, an Int past two digits, a str made just now. A set holding a
# float or a bool of the key's hash takes the general road, and gives the
# same.
members = () => {
  s = set()
  for i in range(0, 3000, 3) { s.add(i * 7919 % 10007) }
  for i in range(0, 3000, 9) { s.discard(i * 7919 % 10007) }
  w = set()
  for i in range(500) { w.add(f"x{i * 31 % 997}") }
  for i in range(0, 500, 4) { w.discard(f"x{i * 31 % 997}") }
  ints = 0
  for i in range(10007) {
    if i in s { ints = ints + i }
    if i not in s { ints = ints - 1 }
  }
  strs = 0
  for i in range(997) {
    if f"x{i}" in w { strs = strs + i }
  }
  neg = set(-1, -2, 1152921504606846976)
  mixed = set(2.0, "a", True)
  [ints, strs, len(s), len(w), -1 in neg, -2 in neg, -3 in neg, 1152921504606846976 in neg, 1 in mixed, 2 in mixed,
   3 in mixed, "a" in mixed, "b" in mixed, "a" in set("b", "c"), 7 in set("b", "c")]
}
members()
# expect: [3344575, 181449, 666, 375, True, True, False, True, True, True, False, True, False, False, False]
