def map_list(f, xs):
    out = []
    for x in xs:
        out.append(f(x))
    return out


def filter_list(p, xs):
    out = []
    for x in xs:
        if p(x):
            out.append(x)
    return out


def reduce_list(f, acc, xs):
    for x in xs:
        acc = f(acc, x)
    return acc


def main():
    s = 0
    for i in range(2000000):
        f = lambda x, i=i: x + i
        s = (s + f(1)) % 1000003
    xs = []
    for k in range(20):
        xs.append(k)
    t = 0
    for r in range(60000):
        ys = map_list(lambda x: x * r % 97, xs)
        zs = filter_list(lambda y: y % 2 == 0, ys)
        t = (t + reduce_list(lambda a, b: a + b, r, zs)) % 1000003
    print(f"{s} {t}")


main()
