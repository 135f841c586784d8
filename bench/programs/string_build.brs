build = (n, pieces) => {
    s = ""
    for i in range(n) {
        s = s + pieces[i % 5]
        if i % 64 == 63 { s = s + "\n" }
    }
    s
}

main = () => {
    pieces = ["alpha", "be", "gam", "d", "epsilon"]
    total = 0
    for round_ in range(30) {
        s = build(300000 + round_, pieces)
        total = total + len(s) + len(s[round_ * 7:round_ * 7 + 3])
    }
    print(total)
}

main()
