map_list = (f, xs) => {
    out = []
    for x in xs {
        out.append(f(x))
    }
    out
}

filter_list = (p, xs) => {
    out = []
    for x in xs {
        if p(x) {
            out.append(x)
        }
    }
    out
}

reduce_list = (f, acc, xs) => {
    for x in xs {
        acc = f(acc, x)
    }
    acc
}

main = () => {
    s = 0
    for i in range(2000000) {
        f = (x) => { x + i }
        s = (s + f(1)) % 1000003
    }
    xs = []
    for k in range(20) {
        xs.append(k)
    }
    t = 0
    for r in range(60000) {
        ys = map_list((x) => { x * r % 97 }, xs)
        zs = filter_list((y) => { y % 2 == 0 }, ys)
        t = (t + reduce_list((a, b) => { a + b }, r, zs)) % 1000003
    }
    print(f"{s} {t}")
}

main()
