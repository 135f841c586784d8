# Recursive functions whose base case is a way the recorded call did not
# take: the compiled code takes it too, whether it is the branch's own
# block (`if n < 2 { return n }`) or where the branch jumps (`if n > 0 {
# return ... }` and the rest after it), and whether it returns a parameter,
# a constant or a sum of them. Each is called again and again from outside
# its recursion, so that it is recorded at such a call and run compiled at
# the later ones; a base case the compiled code may not take (a float, a
# call) leaves it to the interpreter, with the same results.
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
down = (n) => {
  if n > 0 { return down(n - 1) + 2 }
  n * 3 + 1
}
steps = (n, k) => {
  if n <= 0 { return k + 100 }
  steps(n - 2, k + 1)
}
half = (n) => {
  if n < 1 { return 0.5 }
  half(n - 1) + 1
}
shown = []
noisy = (n) => {
  if n == 0 {
    shown.append(n)
    return 0
  }
  noisy(n - 1) + 1
}
results = []
for n in range(12) {
  results.append([fib(n), down(n), steps(n, 0), half(n), noisy(n % 3)])
}
[results, fib(25), down(-4), steps(-1, 5), len(shown)]
# expect: [[[0, 1, 100, 0.5, 0], [1, 3, 101, 1.5, 1], [1, 5, 101, 2.5, 2], [2, 7, 102, 3.5, 0], [3, 9, 102, 4.5, 1], [5, 11, 103, 5.5, 2], [8, 13, 103, 6.5, 0], [13, 15, 104, 7.5, 1], [21, 17, 104, 8.5, 2], [34, 19, 105, 9.5, 0], [55, 21, 105, 10.5, 1], [89, 23, 106, 11.5, 2]], 75025, -11, 105, 12]
