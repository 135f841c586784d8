# A call whose argument is a slot less a constant (`f(n - 1)`): small Ints,
# a float, the Int at the small range's lower edge (the result leaves it), a
# big Int and a bool all give the subtraction's own result.
dec = (n) => { n }
probe = (n) => { dec(n - 1) }
[probe(5), probe(2.5), probe(-70368744177664), probe(1152921504606846976), probe(True)]
# expect: [4, 1.5, -70368744177665, 1152921504606846975, 0]
