# A loop over a dict's items whose body swaps one key for another (the size
# kept) and rewrites values: the new values are read where they lie, and
# the key added in place of the one gone is met in its turn.
swap = () => {
  d = dict(a=1, b=2, c=3)
  seen = []
  for k, v in d.items() {
    seen.append(v)
    d["c"] = 30
    if k == "a" {
      d.pop("b")
      d["e"] = 5
    }
  }
  seen
}
swap()
# expect: [1, 30, 5]
