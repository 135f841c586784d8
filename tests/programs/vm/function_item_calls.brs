# Function values read from lists and tuples and called, by index and by a
# loop over them: closures of one code with different captures, a
# top-level function, a list that a callback changes while a loop reads it,
# a tuple item, a dict's value, negative and out-of-range indexes, and an
# item that is no function.
make = (k) => { (x) => { x * k } }
plain = (x) => { x + 100 }
run = () => {
  fns = [make(2), make(3), plain]
  out = []
  for i in range(6) { out.append(fns[i % 3](i)) }
  swap = (x) => {
    fns[0] = make(10)
    fns[1] = 5
    x
  }
  fns.append(swap)
  for i in range(2) {
    f = fns[i]
    try { out.append(f(7)) } except { e: TypeError => { out.append("not callable") } }
    out.append(fns[-1](i))
  }
  out.append(fns[0](1))
  pair = tuple(make(4), plain)
  out.append(pair[0](2))
  out.append(pair[-1](2))
  try { fns[9](1) } except { e: RuntimeError => { out.append("index") } }
  try { fns[1](1) } except { e: TypeError => { out.append("int") } }
  loop = [make(5), plain, make(6)]
  for g in loop {
    out.append(g(1))
    loop[2] = make(7)
  }
  for g in tuple(plain, make(8)) { out.append(g(2)) }
  table = dict()
  table["twice"] = make(2)
  for k in ["twice", "twice"] { out.append(table[k](21)) }
  out
}
run()
# expect: [0, 3, 102, 6, 12, 105, 14, 0, "not callable", 1, 10, 8, 102, "index", "int", 5, 101, 7, 102, 16, 42, 42]
