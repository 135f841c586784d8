# 0.0 and -0.0 written in one unit stay two values: a -0.0 keeps its sign
# through literals, negation and a product, while both still compare equal.
a = 0.0
zeros = [0.0, -0.0, -a, a * -1, -(0.0)]
f = (x) => { [x, -x] }
[zeros, f(0.0), f(-0.0), 0.0 == -0.0, str(-0.0), [1.0 + 0j, 1.0 - 0.0j]]
# expect: [[0.0, -0.0, -0.0, -0.0, -0.0], [0.0, -0.0], [-0.0, 0.0], True, '-0.0', [(1+0j), (1+0j)]]
