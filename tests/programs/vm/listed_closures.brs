# Closures that a list alone holds while many more are made (the function
# table is collected again and again meanwhile), then read back: each sees
# its own turn's value, two reads of one are the same function, one kept in
# a dict and one in a name outlive later collections, and one whose scope
# holds other functions still calls them.
run = (n) => {
    fs = []
    for i in range(n) { fs.append((x) => { x * 1000 + i }) }
    churn = 0
    for k in range(3000) {
        g = (y) => { y + k }
        churn = churn + g(1)
    }
    a = fs[7]
    b = fs[7]
    same = [a is b, a == b, a == fs[8], fs.index(fs[9])]
    kept = {"f": fs[11]}
    held = fs[12]
    inc = (x) => { x + 1 }
    twice = (x) => { inc(inc(x)) }
    fs.append(twice)
    for k in range(3000) {
        h = (y) => { y - k }
        churn = churn + h(1)
    }
    total = 0
    for f in fs { total = total + f(2) }
    [same, kept["f"](3), held(4), fs[n](5), a(6), total % 1000003, churn]
}
run(2000)
# expect: [[True, True, False, 9], 3011, 4012, 7, 6007, 998989, 6000]
