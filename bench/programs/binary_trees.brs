make = (depth) => {
  if depth == 0 { return tuple(None, None) }
  depth = depth - 1
  tuple(make(depth), make(depth))
}

check = (node) => {
  left, right = node
  if left is None { return 1 }
  1 + check(left) + check(right)
}

main = () => {
  max_depth = 15
  total = check(make(max_depth + 1))
  long_lived = make(max_depth)
  for depth in range(4, max_depth + 1, 2) {
    iterations = 1 << (max_depth - depth + 4)
    for _ in range(iterations) {
      total = total + check(make(depth))
    }
  }
  total = total + check(long_lived)
  print(total)
}

main()
