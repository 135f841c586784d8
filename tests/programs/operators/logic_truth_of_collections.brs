# `and` and `or` take each operand's truth by the VM's ToBool rule, which
# asks no Python object: an empty list counts as true there. `not`, `if`
# and `while` take Python's truth test, for which it is false.
xs = []
n = 0
while xs { n = n + 1 }
[[xs and True, xs or False, list() and 1], [not xs, not [0]], if xs { "yes" } else { "no" }, n]
# expect: [[True, True, True], [True, False], 'no', 0]
