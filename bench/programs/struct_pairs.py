class Node:
    __slots__ = ("val", "other")

    def __init__(self, val, other):
        self.val = val
        self.other = other


class Var:
    __slots__ = ("val", "cons")

    def __init__(self, val, cons):
        self.val = val
        self.cons = cons


class Con:
    __slots__ = ("vars", "strength")

    def __init__(self, vars, strength):
        self.vars = vars
        self.strength = strength


def main():
    total = 0
    for i in range(400000):
        a = Node(i, None)
        b = Node(i + 1, a)
        a.other = b
        vs = []
        for k in range(4):
            vs.append(Var(k, []))
        c = Con(vs, i % 3)
        for v in vs:
            v.cons.append(c)
        total = total + a.other.val - b.other.val + vs[3].cons[0].vars[2].val + c.strength
    print(total)


main()
