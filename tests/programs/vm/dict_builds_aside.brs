# Dicts built by literal and by keyword whose keys are strs, numbers, nil
# or bools are made beside the loops, their words handed over at once:
# values of every kind (structs, function values, lists), a repeated key
# (the last value kept), the empty dict, a temporary as a value. A tuple
# key takes the general road, and an unhashable key fails there with its
# own error, in a function's loop and at the top level alike.
struct P { x: int }
f = (n) => { n + 1 }
build = (i) => {
  p = P(i)
  a = {"id": i, "name": f"n{i}", "score": i * 0.5, "on": i % 2 == 0, "none": None, "p": p, "f": f,
       "tags": [f"t{i}", i]}
  b = dict(id=i, group=f"g{i % 3}", items=[1, 2])
  c = {1: "one", 2.5: "two and a half", True: "true", None: "nil", "k": 1, "k": 2}
  d = {tuple(i, 1): "pair"}
  [a["id"], a["name"], a["score"], a["on"], a["none"], a["p"].x, a["f"](i), a["tags"], b, c, d, dict(), len(a)]
}
out = []
for i in range(3) { out.append(build(i)) }
errors = []
for key in [[1], {"a": 1}] {
  try { bad = {"ok": 1, key: 2} } except {
    e: TypeError => { errors.append(f"TypeError: {e}") }
    e: RuntimeError => { errors.append(str(e)) }
  }
}
top = {"x": out[0][0], "y": [out[1][1]]}
[out, errors, top]
# expect: [[[0, 'n0', 0.0, True, None, 0, 1, ['t0', 0], {'id': 0, 'group': 'g0', 'items': [1, 2]}, {1: 'true', 2.5: 'two and a half', None: 'nil', 'k': 2}, {(0, 1): 'pair'}, {}, 8], [1, 'n1', 0.5, False, None, 1, 2, ['t1', 1], {'id': 1, 'group': 'g1', 'items': [1, 2]}, {1: 'true', 2.5: 'two and a half', None: 'nil', 'k': 2}, {(1, 1): 'pair'}, {}, 8], [2, 'n2', 1.0, True, None, 2, 3, ['t2', 2], {'id': 2, 'group': 'g2', 'items': [1, 2]}, {1: 'true', 2.5: 'two and a half', None: 'nil', 'k': 2}, {(2, 1): 'pair'}, {}, 8]], ["TypeError: unhashable type: 'list'", "TypeError: unhashable type: 'dict'"], {'x': 0, 'y': ['n1']}]
