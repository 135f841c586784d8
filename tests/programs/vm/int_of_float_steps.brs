# int() of a float whose whole part fits an Int word truncates it toward
# zero without the call; a float past that takes the call.
truncs = (xs) => {
  out = []
  for x in xs { out.append(int(x)) }
  out
}
fine = truncs([0.0, -0.0, 0.5, -0.5, 2.9, -2.9, 1e10 + 0.5, 70368744177663.0, -70368744177663.9])
wide = truncs([70368744177664.0, -70368744177664.5, 1e30])
[fine, wide, int(3.75) + 1]
# expect: [[0, 0, 0, 0, 2, -2, 10000000000, 70368744177663, -70368744177663], [70368744177664, -70368744177664, 1000000000000000019884624838656], 4]
