# `is` of a slot against a constant reads the slot in place: handles,
# immediates and struct words, with the answer taken by a jump or kept;
# two handles of one object, and `is not`, take the plain test.
struct P { x: int }
classify = (items) => {
  seen = []
  kept = []
  others = []
  for v in items {
    if v is None { seen.append("none") } else { seen.append("some") }
    flag = v is None
    kept.append(flag)
    others.append(v is not None)
  }
  a = [1]
  b = a
  [seen, kept, others, a is b, a is [1]]
}
classify([None, 0, "s", [1], P(1), 1.5, (1 == 1)])
# expect: [['none', 'some', 'some', 'some', 'some', 'some', 'some'], [True, False, False, False, False, False, False], [False, True, True, True, True, True, True], True, False]
