# 200,000 live closures at once: each closes over its turn's loop variable
# and is held in a list, then a sample of them is called. Six rounds, each
# list gone before the next is built.

sample = (n, r) => {
    fs = []
    for i in range(n) {
        fs.append((x) => { x + i })
    }
    s = 0
    for j in range(0, len(fs), 997) {
        s = s + fs[j](r)
    }
    s + len(fs)
}

main = () => {
    total = 0
    for r in range(6) {
        total = (total + sample(200000, r)) % 1000003
    }
    print(total)
}

main()
