numbers = (n, seed) => {
    xs = []
    x = seed
    for i in range(n) {
        x = x * 16807 % 2147483647
        xs.append(x)
    }
    xs
}

main = () => {
    total = 0
    for round_ in range(3) {
        xs = numbers(300000, round_ + 1)
        ys = sorted(xs, key=(v) => { -v })
        zs = sorted(ys, key=(v) => { v % 1000003 })
        total = (total + ys[0] + ys[-1] + zs[0] + zs[len(zs) // 2]) % 1000000007
    }
    print(total)
}

main()
