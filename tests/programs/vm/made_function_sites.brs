# Functions made again and again at the same places: more places in one
# function than it keeps what it learnt for, a struct captured per turn, a
# self-calling one, ones made at the top level, and one maker whose frames
# hold different names from call to call; each made function sees its own
# turn's values.
struct P { v }

many = (n) => {
    out = 0
    for i in range(n) {
        p = P(i)
        f0 = () => { i }
        f1 = () => { i * 2 }
        f2 = () => { i * 3 }
        f3 = () => { p.v + 1 }
        f4 = (x) => { x + i }
        f5 = (x) => { x * i }
        f6 = () => { [i, p.v] }
        f7 = () => { i - 1 }
        f8 = () => { i + 100 }
        f9 = (z) => { if z <= 0 { i } else { f9(z - 1) + 1 } }
        out = out + f0() + f1() + f2() + f3() + f4(1) + f5(2) + f6()[1] + f7() + f8() + f9(i % 3)
    }
    out
}

maker = (which, v) => {
    if which == 0 { a = v }
    if which == 1 { b = v }
    if which == 2 {
        b = v
        a = v + 1
    }
    () => { [a, b] }
}

a = "top a"
b = "top b"
seen = []
for r in range(40) {
    g = maker(r % 4, r)
    if r >= 36 { seen.append(g()) }
}

top = []
for k in range(300) {
    h = (x) => { x + k }
    if k % 100 == 0 { top.append(h) }
}
firsts = []
for h in top { firsts.append(h(0)) }
[many(300), seen, firsts]
# expect: [658500, [[36, 'top b'], ['top a', 37], [39, 38], ['top a', 'top b']], [0, 100, 200]]
