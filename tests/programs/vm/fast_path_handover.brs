# A function's code runs on the hot loop; each line below starts on an
# inline path and leaves it part way (integers past 47 bits, mixed and
# divided numbers, the truth of containers and strings, names outside the
# closure, a counter stepping past the 47-bit range), which the general
# loop takes over for one instruction.
edge = 70368744177663

probe = (n, xs, s) => {
  out = []
  big = edge + n
  out.append(big)
  out.append(big * big)
  out.append(0 - big - big)
  out.append(big % 7)
  out.append(-7 // 2)
  out.append(7 / 2)
  out.append(1 + 0.5)
  if xs { out.append("list true") }
  if not s { out.append("empty str") }
  total = 0
  for i in range(edge - 1, edge + 2) {
    total = total + i
  }
  out.append(total)
  out.append(len(xs) < 2.5)
  out.append(-big)
  out
}

probe(2, [1, 2], "")
# expect: [70368744177665, 4951760157141661837084852225, -140737488355330, 3, -4, 3.5, 1.5, 'list true', 'empty str', 211106232532989, True, -70368744177665]
