# Loops over lists and tuples whose items are numbers, None and bools, then
# other kinds in the same slot: each turn's name holds its own item, a big
# int and a negative one read back whole, and the kinds after a number (a
# str, a struct, a function) and a number after them all still reach the
# body as they are.
struct P { v }
run = () => {
    xs = [3, -7, 0, 2.5, None, True, False, 2 ** 70, -(2 ** 40), 255, 256, 1000000]
    seen = []
    for x in xs { seen.append(typeof(x)) }
    total = 0
    for x in xs {
        if typeof(x) == "int" { total = total + x }
    }
    mixed = [1, "a", 2, P(5), 3, (y) => { y * 2 }, 4, [9], 5.5, None]
    kinds = []
    for m in mixed { kinds.append(typeof(m)) }
    last = 0
    for m in mixed { last = m }
    t = 0
    for k in tuple(10, 20, 30) { t = t + k }
    nested = 0
    for a in [1, 2, 3] {
        for b in [10, 20] { nested = nested + a * b }
    }
    [seen, total, kinds, last, t, nested]
}
run()
# expect: [['int', 'int', 'int', 'float', 'nil', 'bool', 'bool', 'int', 'int', 'int', 'int', 'int'], 1180591619617900676155, ['int', 'string', 'int', 'P', 'int', 'function', 'int', 'list', 'float', 'nil'], None, 60, 180]
