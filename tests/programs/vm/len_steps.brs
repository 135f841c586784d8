# `len` of an exact str, list, tuple, dict or set reads its size where it
# lies, in a function's loop and at the top level; other objects (a range,
# a dict's view) and the error of a value without a length take the call,
# and a `len` of the program's own is called as it stands.
sizes = (xs) => {
  out = []
  for x in xs { out.append(len(x)) }
  out
}
xs = ["", "abc", "日本語", "😀x", [], [1, 2], tuple(1, 2, 3), {"a": 1}, set(1, 2, 3, 4), range(5), {"k": 1}.keys()]
top = []
for x in xs { top.append(len(x)) }
errors = []
for bad in [1, None, 2.5] {
  try { len(bad) } except {
    e: TypeError => { errors.append(f"TypeError: {e}") }
    e: RuntimeError => { errors.append(str(e)) }
  }
}
own = () => {
  len = (x) => { 42 }
  len("abc")
}
[sizes(xs), top == sizes(xs), errors, own()]
# expect: [[0, 3, 3, 2, 0, 2, 3, 1, 4, 5, 1], True, ["TypeError: object of type 'int' has no len()", "TypeError: object of type 'NoneType' has no len()", "TypeError: object of type 'float' has no len()"], 42]
