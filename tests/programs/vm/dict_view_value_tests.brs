# The tests against str constants right behind a dict view loop's turn read
# the key or the value the turn stored: a test of the value of an items
# loop, of a values loop's one slot, values that are no strs (a number's
# word, a list, nil) beside strs, and keys of another text but the same
# length as the constant.
d = {"name": "ann", "kind": "user", "size": 3, "tags": ["a"], "none": None, "mode": "kind"}
classify = (d) => {
  out = []
  for k, v in d.items() {
    if v == "user" {
      out.append(["u", k])
    } elif v != "ann" {
      out.append(["o", k, v])
    } else {
      out.append(["a", k])
    }
  }
  for v in d.values() {
    if v == "kind" { out.append("v:kind") } elif v == "ann" { out.append("v:ann") }
  }
  for k in d.keys() {
    if k == "kand" { out.append("never") } elif k == "mode" { out.append("k:mode") }
  }
  out
}
first = classify(d)
again = classify(d)
[first, first == again]
# expect: [[['a', 'name'], ['u', 'kind'], ['o', 'size', 3], ['o', 'tags', ['a']], ['o', 'none', None], ['o', 'mode', 'kind'], 'v:ann', 'v:kind', 'k:mode'], True]
