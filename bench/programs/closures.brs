make_adder = (k) => { (x) => { x + k } }

make_scaler = (k) => { (x) => { x * k % 1009 } }

compose = (f, g) => { (x) => { g(f(x)) } }

apply_n = (f, n, x) => {
  for _ in range(n) {
    x = f(x)
  }
  x
}

main = () => {
  fns = []
  for k in range(1, 9) {
    fns.append(compose(make_adder(k), make_scaler(k + 1)))
  }
  total = 0
  for i in range(800000) {
    f = fns[i % 8]
    total = (total + apply_n(f, 8, i)) % 1000003
  }
  print(total)
}

main()
