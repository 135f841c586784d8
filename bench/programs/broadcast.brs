main = () => {
  xs = [*range(200000)]
  total = 0
  for r in range(60) {
    ys = xs.[* 3]
    zs = ys.[+ r]
    ws = zs.[% 7]
    kept = ws.[if > 3]
    total = total + sum(kept) + len(kept)
  }
  print(total)
}

main()
