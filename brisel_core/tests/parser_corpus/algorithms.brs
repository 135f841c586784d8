# Algorithms: loops, slices, comparisons, bit operations and closures.
binary_search = (xs, target, lo = 0, hi = None) => {
  hi = hi ?? len(xs)
  while lo < hi {
    mid = (lo + hi) // 2
    if xs[mid] < target { lo = mid + 1 }
    elif xs[mid] > target { hi = mid }
    else { return mid }
  }
  -1
}

quicksort = (xs) => {
  if len(xs) <= 1 { return xs }
  pivot = xs[len(xs) // 2]
  [*quicksort(xs.[if < pivot]), *xs.[if == pivot], *quicksort(xs.[if > pivot])]
}

popcount = (n) => {
  count = 0
  while n != 0 {
    count = count + (n & 1)
    n = n >> 1
  }
  count
}

in_range = (x, lo, hi) => { lo <= x < hi and not (x is None) }
window = (xs, k) => { xs[-k:] + xs[:k] + xs[::-1] + xs.[1:-1] }
mask = (a, b) => { (a | b) ^ (a & ~b) << 2 }
power = 2 ** 3 ** 2 % 7
mean = (xs) => { sum(xs) / len(xs) }
counter = () => {
  n = 0
  () => { n = n + 1; n }
}
for i, (k, v) in enumerate(pairs) {
  if k in seen or v not in allowed { continue }
  if i >= limit { break }
}
amounts = [12.50d, 3j, 0x1F, 0b1010, 0o17, 1000]
