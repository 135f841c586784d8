# Higher-order code: hand-written map, filter and reduce taking lambdas,
# lambdas closing over loop variables, composition, and a function that
# returns a configured pipeline.

my_map = (f, xs) => {
    out = []
    for x in xs { out.append(f(x)) }
    out
}

my_filter = (p, xs) => {
    out = []
    for x in xs {
        if p(x) { out.append(x) }
    }
    out
}

my_reduce = (f, xs, acc) => {
    for x in xs { acc = f(acc, x) }
    acc
}

compose = (f, g) => { (x) => { g(f(x)) } }

make_pipeline = (scale, offset, modulus) => {
    step = compose((x) => { x * scale }, (x) => { (x + offset) % modulus })
    keep = (x) => { x % 3 != 0 }
    (xs) => { my_reduce((a, b) => { (a * 31 + b) % 1000003 }, my_filter(keep, my_map(step, xs)), 0) }
}

main = () => {
    xs = []
    for i in range(200) { xs.append(i) }
    pipelines = []
    for k in range(1, 9) {
        pipelines.append(make_pipeline(k, k * 7, 1009))
    }
    total = 0
    for r in range(2000) {
        for p in pipelines {
            total = (total + p(xs)) % 1000003
        }
        k = r % 10
        shifted = my_map((x) => { x + k }, xs)
        total = (total + my_reduce((a, b) => { a + b * k }, shifted, 0)) % 1000003
    }
    print(total)
}

main()
