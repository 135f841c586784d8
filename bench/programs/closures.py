def make_adder(k):
    return lambda x: x + k


def make_scaler(k):
    return lambda x: x * k % 1009


def compose(f, g):
    return lambda x: g(f(x))


def apply_n(f, n, x):
    for _ in range(n):
        x = f(x)
    return x


def main():
    fns = []
    for k in range(1, 9):
        fns.append(compose(make_adder(k), make_scaler(k + 1)))
    total = 0
    for i in range(800000):
        f = fns[i % 8]
        total = (total + apply_n(f, 8, i)) % 1000003
    print(total)


main()
