struct Vec {
  x: float
  y: float
  add(self, other) => { Vec(self.x + other.x, self.y + other.y) }
  scale(self, k) => { Vec(self.x * k, self.y * k) }
  dot(self, other) => { self.x * other.x + self.y * other.y }
}

main = () => {
  acc = Vec(0.0, 0.0)
  step = Vec(0.5, -0.25)
  total = 0.0
  for i in range(960000) {
    v = Vec(i % 17 * 1.0, i % 5 * 1.0)
    acc = acc.add(v.scale(0.5)).add(step)
    total = total + acc.dot(v) * 1e-9
  }
  print(f"{acc.x:.3f} {acc.y:.3f} {total:.6f}")
}

main()
