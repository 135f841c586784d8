# Functions of an imported module called through its namespace: builtin
# functions with float and int arguments and results, a function written in
# Python, a function's own error, and names the namespace lacks or keeps
# private, which the attribute read reports as before.
math = import("math")
json = import("json")
f = () => {
  out = []
  for x in [16.0, 2.25] { out.append(math.sqrt(x)) }
  out.append(math.sqrt(9))
  out.append(math.floor(2.5))
  out.append(math.copysign(0.0, -1.0))
  out.append(math.isnan(math.fabs(math.nan)))
  out.append(json.dumps([1, 2.5]))
  try { math.sqrt(-1.0) } except { e: ValueError => { out.append(str(e)) } }
  try { math.no_such_function(1.0) } except { e: Exception => { out.append("missing") } }
  try { math._private(1.0) } except { e: Exception => { out.append("private") } }
  out
}
f()
# expect: [4.0, 1.5, 3.0, 2, -0.0, True, "[1, 2.5]", "math domain error", "missing", "private"]
