# Small ints stored into a list by index in a loop: the edges of the shared
# range and just past them, a store of the value already in place, a small
# int over a float, a string and a list the list alone holds, and a list
# that another name holds too, which sees every store.
f = () => {
  xs = [1.5, "s", [1], 7]
  alias = xs
  seen = []
  for v in [-6, -5, 0, 255, 256] {
    for i in range(len(xs)) { xs[i] = v + i % 2 }
    seen.append(alias[0:4])
  }
  ys = [3, 3]
  for k in range(3) { ys[k % 2] = 3 }
  [seen, ys]
}
f()
# expect: [[[-6, -5, -6, -5], [-5, -4, -5, -4], [0, 1, 0, 1], [255, 256, 255, 256], [256, 257, 256, 257]], [3, 3]]
