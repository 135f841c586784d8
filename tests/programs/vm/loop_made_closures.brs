# Functions made on every turn of a loop: each sees its own turn's values,
# defaults are evaluated at each making, a named one calls itself, one made
# inside another keeps both scopes, and one that captures many names (more
# than a scan of a few entries serves) reads each of them.
run = (n) => {
    a = 1; b = 2; c = 3; d = 4; e = 5; f = 6; g = 7; h = 8; j = 9; k = 10; l = 11; m = 12; o = 13; p = 14
    made = []
    total = 0
    for i in range(n) {
        add = (x, y=i * 2) => { x + y + i }
        countdown = (z) => { if z <= 0 { 0 } else { 1 + countdown(z - 1) } }
        outer = (u) => { (w) => { u * 100 + w + i } }
        wide = () => { a + b + c + d + e + f + g + h + j + k + l + m + o + p + i }
        total = total + add(1) + countdown(i % 4) + outer(i)(1) + wide()
        if i % 250 == 0 { made.append(add) }
    }
    firsts = []
    for fn in made { firsts.append(fn(0)) }
    [total, firsts]
}
run(1000)
# expect: [52556000, [0, 750, 1500, 2250]]
