# Recursive functions called again and again from outside: hot inside their
# own recursion, recorded at a later call from outside and compiled; their
# compiled code meets the base case the recorded call did not take, and the
# calls go on interpreted with the same results. A tail-recursive sum and a
# function whose recursion passes the 47-bit Ints go the same way.
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
sum_to = (n, acc) => {
  if n == 0 { return acc }
  sum_to(n - 1, acc + n)
}
power = (b, e) => {
  if e == 0 { return 1 }
  b * power(b, e - 1)
}
fibs = []
for n in range(18) { fibs.append(fib(n)) }
sums = 0
for k in range(30) { sums = sums + sum_to(k * 10, 0) }
powers = []
for e in range(40, 46) { powers.append(power(3, e)) }
[fibs, fib(20), sums, powers]
# expect: [[0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597], 6765, 429925, [12157665459056928801, 36472996377170786403, 109418989131512359209, 328256967394537077627, 984770902183611232881, 2954312706550833698643]]
