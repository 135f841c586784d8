# Int items of lists read and stored in hot loops, Int-to-float conversion
# and negated constants, and each way a compiled turn must hand back to the
# interpreter: an index past the end or below zero (the interpreter counts
# it from the end or raises), an item that is no one-digit int (a bool, a
# float, an int past 2^30, past 2^47, past 2^64), a store of an int outside
# the shared small ints or over an item that is counted, and a list whose
# length or items changed between two runs of the same loop.
kind = (f) => {
  # The VM's RuntimeError carries the item error's text; the tree-walker
  # lets the IndexError itself out.
  try { f() } except { e: IndexError => { "IndexError: " + str(e) } e: RuntimeError => { str(e) } }
}

# Reverses the first k items in place, as the flips of a permutation do.
flip = (xs, k) => {
  i = 0
  j = k
  while i < j {
    t = xs[i]
    xs[i] = xs[j]
    xs[j] = t
    i = i + 1
    j = j - 1
  }
  xs
}

total = (xs, n) => {
  s = 0
  for i in range(n) { s = s + xs[i] * 3 - xs[n - 1 - i] }
  s
}

copy_into = (dst, src, n) => {
  for i in range(n) { dst[i] = src[i] }
  dst
}

shift_down = (xs, n) => {
  first = xs[0]
  for i in range(n - 1) { xs[i] = xs[i + 1] }
  xs[n - 1] = first
  xs
}

at_index = (xs, idx, n) => {
  s = 0
  for k in range(n) { s = s + xs[idx] }
  s
}

# Int to float, and constants negated in the loop body.
mixed = (n) => {
  f = 0.0
  m = 0
  for i in range(n) {
    f = f + float(i) * -0.5
    m = m + i % -3 + -i
  }
  [f, m]
}

signs = (xs, n) => {
  out = []
  for i in range(n) { out.append(str(-2.5 * xs[i])) }
  out
}

big = 2 ** 40
huge = 2 ** 70
flips = flip([6, 5, 4, 3, 2, 1, 0], 6)
flips2 = flip([0, -1, -2, 256, -5, 3, 2], 4)
sums = [total([1, 2, 3, 4, 5, 6, 7, 8], 8), total([1, 2, 3, True, 5], 5), total([1, 2, 2.5, 4], 4),
        total([1, 2 ** 30, 3], 3), total([1, big, 3], 3), total([1, huge, 3], 3), total([-7, 0, -2 ** 29], 3)]
# A shorter list after the loop ran compiled on a longer one, and one whose
# items became floats.
xs = [4, 5, 6, 7, 8, 9]
before = total(xs, 6)
short = kind(() => { total([1, 2], 3) })
xs[2] = 0.5
after = total(xs, 6)
copies = [copy_into([0, 0, 0, 0], [9, 8, 7, 6], 4), copy_into([0, 0, 0], [300, -6, 256], 3),
          copy_into([1.5, 2.5, 3.5], [1, 2, 3], 3), copy_into([big, 0, 0], [1, 2, 3], 3),
          copy_into([None, True, "s"], [4, 5, 6], 3), kind(() => { copy_into([0, 0], [1, 2, 3], 3) })]
shifted = [shift_down([1, 2, 3, 4, 5], 5), shift_down([10, 20, 30], 3), shift_down([7, 1000, 2], 3)]
indexes = [at_index([1, 2, 3], 0, 5), at_index([1, 2, 3], -1, 5), at_index([1, 2, 3], -3, 4),
           kind(() => { at_index([1, 2, 3], 3, 4) }), kind(() => { at_index([1, 2, 3], -4, 4) })]
conversions = [mixed(10), mixed(1000), float(2 ** 53 + 1), float(-(2 ** 53) - 3), float(2 ** 46 - 1)]
# Made as the program runs: a -0.0 constant would be the 0.0 constant.
negative_zero = [0.0][0] * -1.0
zeros = signs([0.0, negative_zero, 1.0, -4.0], 4)
[flips, flips2, sums, before, short, after, copies, shifted, indexes, conversions, zeros]
# expect: [[0, 1, 2, 3, 4, 5, 6], [-5, 256, -2, -1, 0, 3, 2], [72, 24, 19.0, 2147483656, 2199023255560, 2361183241434822606856, -1073741838], 78, 'IndexError: list index out of range', 67.0, [[9, 8, 7, 6], [300, -6, 256], [1, 2, 3], [1, 2, 3], [4, 5, 6], 'IndexError: list assignment index out of range'], [[2, 3, 4, 5, 1], [20, 30, 10], [1000, 2, 7]], [5, 15, 4, 'IndexError: list index out of range', 'IndexError: list index out of range'], [[-22.5, -54], [-249750.0, -500499], 9007199254740992.0, -9007199254740996.0, 70368744177663.0], ['-0.0', '0.0', '-2.5', '10.0']]
