# Functions made in a module-level loop capture that turn's loop variables,
# as they do inside a function: a range loop, a list loop over a name bound
# before it, an unpacking target, nested loops. Other module names (one
# bound in the loop's body too) are still read by name when the function
# runs, and after the loop the names are the module's again.
fs = []
for i in range(3) { fs.append(() => { i }) }
w = "outer"
gs = []
for w in ["a", "b"] { gs.append(() => { w }) }
pairs = []
for (k, v) in [tuple("x", 1), tuple("y", 2)] {
  twice = v * 2
  pairs.append(() => { k + str(v) + str(twice) })
}
grid = []
for r in range(2) {
  for c in range(2) { grid.append(() => { r * 10 + c }) }
}
n = 1
late = () => { n }
n = 2
in_function = () => {
  hs = []
  for i in range(3) { hs.append(() => { i }) }
  [hs[0](), hs[1](), hs[2]()]
}
[[fs[0](), fs[1](), fs[2]()], [gs[0](), gs[1](), w], [pairs[0](), pairs[1]()],
 [grid[0](), grid[1](), grid[2](), grid[3]()], late(), in_function()]
# expect: [[0, 1, 2], ["a", "b", "outer"], ["x14", "y24"], [0, 1, 10, 11], 2, [0, 1, 2]]
