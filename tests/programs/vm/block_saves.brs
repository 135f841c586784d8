# Blocks entered again while slots named after them hold values: each entry
# saves them and its end gives them back, over numbers alone (the counter,
# `after`) and over lists among them (`held` on odd turns).
f = (n) => {
  out = []
  k = 0
  while k < n {
    for i in range(2) {
      inner = i + k
      for j in range(2) {
        deep = [j, inner]
        out.append(deep)
      }
    }
    after = k * 3
    if k % 2 == 1 { held = [k] } else { held = after }
    out.append([after, held])
    k = k + 1
  }
  out
}
[f(3), f(2)]
# expect: [[[0, 0], [1, 0], [0, 1], [1, 1], [0, 0], [0, 1], [1, 1], [0, 2], [1, 2], [3, [1]], [0, 2], [1, 2], [0, 3], [1, 3], [6, 6]], [[0, 0], [1, 0], [0, 1], [1, 1], [0, 0], [0, 1], [1, 1], [0, 2], [1, 2], [3, [1]]]]
