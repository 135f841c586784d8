class Vec:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vec(self.x + other.x, self.y + other.y)

    def scale(self, k):
        return Vec(self.x * k, self.y * k)

    def dot(self, other):
        return self.x * other.x + self.y * other.y


def main():
    acc = Vec(0.0, 0.0)
    step = Vec(0.5, -0.25)
    total = 0.0
    for i in range(960000):
        v = Vec(i % 17 * 1.0, i % 5 * 1.0)
        acc = acc.add(v.scale(0.5)).add(step)
        total += acc.dot(v) * 1e-9
    print(f"{acc.x:.3f} {acc.y:.3f} {total:.6f}")


main()
