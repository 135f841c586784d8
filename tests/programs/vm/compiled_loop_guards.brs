# Compiled loops whose recorded branch stops holding in the middle of a turn,
# after the turn has already stored to its locals: the turn must run once,
# interpreted, from its start (a for-range loop, a while loop with a break,
# and a module-level name the loop reads changing between runs of the loop).
ranged = () => {
  acc = 0
  for i in range(300) {
    acc = acc + i
    if i > 200 { acc = acc + 1000 }
  }
  acc
}
stopping = (limit) => {
  x = 0
  n = 0
  while n < limit {
    x = x + 3
    if x > 500 { break }
    n = n + 1
  }
  x * 1000 + n
}
step = 2
stepped = () => {
  t = 0
  for k in range(50) { t = t + step }
  t
}
first = stepped()
step = 5
[ranged(), stopping(400), stopping(100), first, stepped()]
# expect: [143850, 501166, 300100, 100, 250]
