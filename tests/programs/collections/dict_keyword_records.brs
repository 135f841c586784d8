# Dicts built by keyword and by literal (each key and value handed over as
# it is stored): records read with string keys, their keys in sorted order
# and their items in a loop; a repeated key keeps its last value at its
# first place; a struct, a function and None as values; an unhashable key
# fails with nothing left behind, and the values after it are still freed.
struct P {
  x: int
}
make = (i) => { dict(id=i, name=f"n{i}", tags=[f"t{i % 3}", "u"], point=P(i), f=make, none=None) }
run = () => {
  records = []
  for i in range(4) { records.append(make(i)) }
  total = 0
  for r in records { total = total + r["id"] + len(r["tags"]) + r["point"].x }
  keys = sorted(records[2])
  pairs = []
  for k, v in records[1].items() {
    if k != "point" and k != "f" { pairs.append(tuple(k, v)) }
  }
  twice = {"a": 1, "b": 2, "a": 3}
  caught = "none"
  held = [1]
  try { bad = {"ok": 1, [held]: 2, "late": [3]} } except { e: TypeError => { caught = str(e) } }
  [total, keys, pairs, str(twice), caught, records[3]["f"] == make, typeof(records[0]["point"])]
}
run()
# expect: [20, ['f', 'id', 'name', 'none', 'point', 'tags'], [('id', 1), ('name', 'n1'), ('tags', ['t1', 'u']), ('none', None)], "{'a': 3, 'b': 2}", "unhashable type: 'list'", True, 'P']
