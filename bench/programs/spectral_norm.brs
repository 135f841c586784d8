eval_a = (i, j) => {
  1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
}

times_a = (u, n) => {
  out = []
  for i in range(n) {
    s = 0.0
    for j in range(n) {
      s = s + eval_a(i, j) * u[j]
    }
    out.append(s)
  }
  out
}

times_at = (u, n) => {
  out = []
  for i in range(n) {
    s = 0.0
    for j in range(n) {
      s = s + eval_a(j, i) * u[j]
    }
    out.append(s)
  }
  out
}

times_ata = (u, n) => {
  times_at(times_a(u, n), n)
}

main = () => {
  n = 400
  u = [1.0] * n
  v = u
  for _ in range(10) {
    v = times_ata(u, n)
    u = times_ata(v, n)
  }
  vbv = 0.0
  vv = 0.0
  for i in range(n) {
    vbv = vbv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  }
  print(f"{(vbv / vv) ** 0.5:.9f}")
}

main()
