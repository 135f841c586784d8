# `sorted` with a key of number code without a loop computes a number
# item's key on the code's register form: the same keys and stable order as
# the nested run for ints (small, past 30 bits, past 47 bits), floats, bools
# and None, a key whose result leaves the form (a product past 47 bits, a
# str item) or that fails, a key with a branch, `reverse`, and a key with a
# loop, which keeps the nested run.
big = 2 ** 50
xs = [5, -3, 2147483647, 7, -2147483648, big, -big, 0, 3, 5]
fs = [2.5, -0.5, 1e300, 3.0, -7.25]
mixed = [True, 3, None == None, 2.5, False]
by_neg = sorted(xs, key=(v) => { -v })
by_mod = sorted(xs, key=(v) => { v % 4 })
by_square = sorted(xs, key=(v) => { v * v * v })
by_half = sorted(fs, key=(v) => { v / 2 })
by_branch = sorted(xs, key=(v) => { if v < 0 { -v * 2 } else { v } }, reverse=True)
by_truth = sorted(mixed, key=(v) => { v * 1 })
by_loop = sorted([3, 1, 2], key=(v) => {
  n = 0
  while n < v { n = n + 2 }
  n
})
words = sorted(["b", "a", "c"], key=(v) => { v })
errors = []
try { sorted([1, 0, 2], key=(v) => { 10 // v }) } except {
  e: ZeroDivisionError => { errors.append("integer division or modulo by zero" in str(e)) }
  e: RuntimeError => { errors.append("integer division or modulo by zero" in str(e)) }
}
[by_neg, by_mod, by_square, by_half, by_branch, by_truth, by_loop, words, errors]
# expect: [[1125899906842624, 2147483647, 7, 5, 5, 3, 0, -3, -2147483648, -1125899906842624], [-2147483648, 1125899906842624, -1125899906842624, 0, 5, -3, 5, 2147483647, 7, 3], [-1125899906842624, -2147483648, -3, 0, 3, 5, 5, 7, 2147483647, 1125899906842624], [-7.25, -0.5, 2.5, 3.0, 1e+300], [-1125899906842624, 1125899906842624, -2147483648, 2147483647, 7, -3, 5, 5, 3, 0], [False, True, True, 2.5, 3], [1, 2, 3], ['a', 'b', 'c'], [True]]
