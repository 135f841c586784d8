# A slot's field compared with an Int constant and the branch on it, in
# one step where the field holds an Int: every operator both ways, `if`,
# `while` and `not`, two types whose field lies at different places at one
# site, and fields that hold no Int (a float, a bool, a big int, and None,
# whose comparison fails as it always does), a word that is no struct and
# a missing field.
struct A {
  k
}
struct B {
  pad
  k
}
classify = (c) => {
  r = []
  if c.k == 1 { r.append("eq") }
  if c.k != 1 { r.append("ne") }
  if c.k < 1 { r.append("lt") }
  if c.k <= -3 { r.append("le") }
  if c.k > 1 { r.append("gt") }
  if c.k >= 140737488355327 { r.append("ge") }
  if not (c.k == 2) { r.append("not") }
  r
}
count_down = (c) => {
  n = 0
  while c.k > 0 {
    c.k = c.k - 1
    n = n + 1
  }
  n
}
run = () => {
  out = []
  for v in [1, 2, 0, -3, 140737488355327, 1.0, 2.5, True, 2 ** 70] {
    out.append(classify(A(v)))
    out.append(classify(B(None, v)))
  }
  out.append([count_down(A(3)), count_down(B(0, 5)), count_down(A(-1))])
  try { classify(A(None)) } except { e: TypeError => { out.append(str(e)) } }
  d = dict()
  try { classify(d) } except {
    e: RuntimeError => { out.append("no field") }
    e: AttributeError => { out.append("no field") }
  }
  try { classify(B) } except {
    e: RuntimeError => { out.append("no field") }
    e: AttributeError => { out.append("no field") }
  }
  out
}
run()
# expect: [['eq', 'not'], ['eq', 'not'], ['ne', 'gt'], ['ne', 'gt'], ['ne', 'lt', 'not'], ['ne', 'lt', 'not'], ['ne', 'lt', 'le', 'not'], ['ne', 'lt', 'le', 'not'], ['ne', 'gt', 'ge', 'not'], ['ne', 'gt', 'ge', 'not'], ['eq', 'not'], ['eq', 'not'], ['ne', 'gt', 'not'], ['ne', 'gt', 'not'], ['eq', 'not'], ['eq', 'not'], ['ne', 'gt', 'ge', 'not'], ['ne', 'gt', 'ge', 'not'], [3, 5, 0], "'<' not supported between instances of 'NoneType' and 'int'", 'no field', 'no field']
