# A frame the hot call entered returns from inside loops, with iterators
# and a list under construction on the caller's operand stack: only the
# callee's own operands go with it, and the caller takes up its pending
# values as they stood. A function value read by name (from a closure
# scope or the module) is the one the name holds at each call.
find = (xs, k) => {
  for row in xs {
    for x in row {
      if x == k { return [row, x] }
    }
  }
  None
}
rows = [[1, 2], [3, "k"], [4]]
outer = (n) => { [str(n), find(rows, "k"), find(rows, 4), find(rows, 9), [n]] }
got = []
for i in range(3) { got.append(outer(i)) }
step = (x) => { x + 1 }
run = (n) => {
  total = 0
  for i in range(n) { total = step(total) }
  total
}
made = () => {
  twice = (x) => { if x > 0 { twice(x - 1) + 2 } else { 0 } }
  twice
}
first = run(4)
step = (x) => { x * 2 + 1 }
[got[2], got[0][1][0] is rows[1], first, run(4), made()(5), rows]
# expect: [["2", [[3, "k"], "k"], [[4], 4], None, [2]], True, 4, 15, 10, [[1, 2], [3, "k"], [4]]]
