# Higher-order code: hand-written map, filter and reduce taking lambdas,
# lambdas closing over loop variables, composition, and a function that
# returns a configured pipeline.


def my_map(f, xs):
    out = []
    for x in xs:
        out.append(f(x))
    return out


def my_filter(p, xs):
    out = []
    for x in xs:
        if p(x):
            out.append(x)
    return out


def my_reduce(f, xs, acc):
    for x in xs:
        acc = f(acc, x)
    return acc


def compose(f, g):
    return lambda x: g(f(x))


def make_pipeline(scale, offset, modulus):
    step = compose(lambda x: x * scale, lambda x: (x + offset) % modulus)
    keep = lambda x: x % 3 != 0
    return lambda xs: my_reduce(lambda a, b: (a * 31 + b) % 1000003, my_filter(keep, my_map(step, xs)), 0)


def main():
    xs = list(range(200))
    pipelines = []
    for k in range(1, 9):
        pipelines.append(make_pipeline(k, k * 7, 1009))
    total = 0
    for r in range(2000):
        for p in pipelines:
            total = (total + p(xs)) % 1000003
        k = r % 10
        shifted = my_map(lambda x: x + k, xs)
        total = (total + my_reduce(lambda a, b: a + b * k, shifted, 0)) % 1000003
    print(total)


main()
