struct Node {
    val
    other
}
struct Var {
    val
    cons
}
struct Con {
    vars
    strength
}

main = () => {
    total = 0
    for i in range(400000) {
        a = Node(i, None)
        b = Node(i + 1, a)
        a.other = b
        vs = []
        for k in range(4) { vs.append(Var(k, [])) }
        c = Con(vs, i % 3)
        for v in vs { v.cons.append(c) }
        total = total + a.other.val - b.other.val + vs[3].cons[0].vars[2].val + c.strength
    }
    print(total)
}

main()
