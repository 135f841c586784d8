# The step of a `for` over a range runs its head's test and the body's
# `i = counter` in one go: a body that rebinds the variable to a string or
# a struct gets the next count all the same (the value it held dropped),
# descending and stepped ranges stop where they should, a count that
# leaves the small Int range carries on as a big integer, and the
# variable outside the loop is given back after it.
struct Box { v }
rebound = () => {
  seen = []
  i = "before"
  for i in range(4) {
    seen.append(i)
    if i % 2 == 0 { i = "s" + str(i) } else { i = Box(i) }
  }
  [seen, i]
}
stepped = () => {
  r = []
  for i in range(10, 0, -3) { r.append(i) }
  for i in range(0, 7, 2) { r.append(i) }
  for i in range(3, 3) { r.append("never") }
  for i in range(5, 0) { r.append("never") }
  r
}
wide = () => {
  r = []
  for i in range(70368744177662, 70368744177666) { r.append(i) }
  for i in range(-70368744177663, -70368744177667, -1) { r.append(i) }
  r
}
nested = () => {
  total = 0
  for i in range(4) {
    for j in range(i) { total = total + i * 10 + j }
  }
  total
}
[rebound(), stepped(), wide(), nested()]
# expect: [[[0, 1, 2, 3], 'before'], [10, 7, 4, 1, 0, 2, 4, 6], [70368744177662, 70368744177663, 70368744177664, 70368744177665, -70368744177663, -70368744177664, -70368744177665, -70368744177666], 144]
