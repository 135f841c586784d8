# A range loop inside a hot range loop, short enough that one turn of the
# outer loop fits a trace: the inner loop's step must not become the outer
# trace's way back to its head (that turn would start over forever).
nested = () => {
  t = 0
  for i in range(40) {
    for j in range(3) { t = t + i * j }
  }
  t
}
pairs = (xs) => {
  s = 0.0
  for i in range(5) {
    for j in range(i + 1, 5) { s = s + xs[i] * xs[j] }
  }
  s
}
[nested(), nested(), pairs([1.0, 2.0, 3.0, 4.0, 5.0]), pairs([0.5, 0.5, 0.5, 0.5, 0.5])]
# expect: [2340, 2340, 85.0, 2.5]
