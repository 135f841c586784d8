# Float % and // keep the precision of fmod: the remainder takes the
# divisor's sign, the quotient is snapped to the remainder's.
inf = float("inf")
xs = [1e18, 3.0, -3.0, 1.0, 7.5, -7.5, 0.0, 1e300]
ys = [7.0, inf, -inf, 0.1, 2.0, -2.0, -3.0, 1e-300]
pairs = []
for i in range(len(xs)) {
  pairs.append([xs[i] % ys[i], xs[i] // ys[i]])
}
# the same in a loop the hot loop and the trace compiler take
acc = 0.0
for i in range(300) {
  acc = acc + (1e18 + i * 2048.0) % 7.0
}
# and folded from literals
folded = [1e18 % 7, 3.0 % 1e309, 1 // 0.1, 1 % 0.1, -7.5 % 2]
[pairs, acc, folded]
# expect: [[[1.0, 1.4285714285714286e+17], [3.0, 0.0], [-3.0, 0.0], [0.09999999999999995, 9.0], [1.5, 3.0], [-1.5, 3.0], [-0.0, -0.0], [4.891554850853602e-301, 1e309]], 899.0, [1.0, 3.0, 9.0, 0.09999999999999995, 0.5]]
