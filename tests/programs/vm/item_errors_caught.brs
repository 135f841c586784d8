# A failed item read or store keeps its kind, so a handler for that kind
# catches it, in a function as at the top level; a handler for another kind
# lets it pass.
caught = []
read = (xs, i) => {
  try { xs[i] } except { e: IndexError => { caught.append("index") } }
}
read([1, 2], 5)
try { dict()["k"] } except { e: KeyError => { caught.append("key") } }
try { tuple(1)[3] } except { e: LookupError => { caught.append("lookup") } }
try { xs = [1]
  xs[4] = 0 } except { e: IndexError => { caught.append("store") } }
try { dict()[[1]] } except { e: TypeError => { caught.append("type") } }
outer = () => {
  try { [1][2] } except { e: KeyError => { caught.append("wrong") } }
}
try { outer() } except { e: IndexError => { caught.append("passed on") } }
caught
# expect: ["index", "key", "lookup", "store", "type", "passed on"]
