# The tests of a dict view loop's key against str constants where the key
# is another object than the constant: of the same text (made by an
# f-string), of the same length and another text, or of another length,
# the constants with their hashes kept (keys of a dict) or not yet.
keys = (d, hashed) => {
  out = []
  if hashed { out.append(len(dict(price=0, group=0))) }
  for k, v in d.items() {
    if k == "price" {
      out.append(["p", v])
    } elif k != "group" {
      out.append(["o", k])
    } else {
      out.append(["g", v])
    }
  }
  for k in d.keys() {
    if k == "prices" { out.append("never") }
  }
  out
}
part = "ice"
d = dict()
d[f"pr{part}"] = 1
d[f"gro{"up"}"] = 2
d["grape"] = 3
d[f"p{part}s"] = 4
[keys(d, False), keys(d, True)]
# expect: [[['p', 1], ['g', 2], ['o', 'grape'], ['o', 'pices']], [2, ['p', 1], ['g', 2], ['o', 'grape'], ['o', 'pices']]]
