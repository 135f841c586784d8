# A loop whose recorded turn stops at something a trace cannot hold (a list
# made, a closure called) runs the rest of that turn in the general loop and
# later turns in the hot one: a module name's result store in between
# (`round = []`) must land in its slot and its name alike.
fs = [() => { 1 }, () => { 2 }]
out = []
for i in range(3) {
  round = []
  for f in fs { round.append(f()) }
  out.append(round)
}
rounds = (n) => {
  got = []
  k = 0
  while k < n {
    row = [k]
    for f in fs { row.append(f() + k) }
    got.append(row)
    k = k + 1
  }
  got
}
[out, rounds(3)]
# expect: [[[1, 2], [1, 2], [1, 2]], [[0, 1, 2], [1, 2, 3], [2, 3, 4]]]
