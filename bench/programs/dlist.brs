struct Cell {
    val
    prev = None
    next = None
}

build = (n) => {
    head = Cell(0)
    tail = head
    for i in range(1, n) {
        c = Cell(i, tail)
        tail.next = c
        tail = c
    }
    [head, tail]
}

main = () => {
    total = 0
    for r in range(180) {
        ends = build(10000)
        n = ends[0]
        while n is not None {
            total = total + n.val
            n = n.next
        }
        n = ends[1]
        while n is not None {
            total = total - n.val % 7
            n = n.prev
        }
    }
    print(total)
}

main()
