# Stores into a list by an int index, at the top level and in a loop of a
# function: negative indexes, values of every kind of word (a struct's
# object made on the way), the old item's last handle replaced, and ints
# past Python's shared small ones that collide in any table by value
# (n and n + 1024, negative ones) read back equal to what was stored.
# A float object that another list or another place of the same list
# holds keeps its number when one place is stored to.
struct P {
  x: int
}
xs = [0, 0, 0, 0, 0, 0, 0, 0]
xs[0] = 1.5
xs[-1] = "last"
xs[1] = P(3)
xs[2] = 2 ** 70
xs[3] = None
xs[4] = 1 == 1
xs[5] = [1, 2]
xs[5] = "replaced"
fill = (ys, n) => {
  for i in range(n) {
    ys[i % len(ys)] = ys[i % len(ys)] + i * 1024 - 3000
  }
  ys
}
ys = fill([300, 300 + 1024, -300, -300 - 1024], 12)
d = dict()
for k in range(6) { d[k] = 5000 + 1024 * (k % 2) }
fs = [0.5, 0.25]
gs = fs[0:2]
hs = fs * 2
for k in range(3) {
  fs[0] = fs[0] + 1.0
  hs[0] = hs[0] - 1.0
}
[fs, gs, hs, xs[0], xs[1].x, xs[2], xs[3], xs[4], xs[5], xs[6], xs[-1], ys, d]
# expect: [[3.5, 0.25], [0.5, 0.25], [-2.5, 0.25, 0.5, 0.25], 1.5, 3, 1180591620717411303424, None, True, 'replaced', 0, 'last', [3588, 7684, 9132, 11180], {0: 5000, 1: 6024, 2: 5000, 3: 6024, 4: 5000, 5: 6024}]
