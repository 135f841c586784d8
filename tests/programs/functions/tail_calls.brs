# Tail calls: a loop by tail recursion, a tail call made while a for loop's
# iterator is on the stack, defaults filled in, a closure's captured name
# read after the frame was rebuilt, a surplus argument dropped and a
# variadic callee.
count = (n, acc) => {
  if n == 0 { return acc }
  count(n - 1, acc + n)
}
ident = (x, k = 100) => { x + k }
first_big = (xs) => {
  for x in xs {
    if x > 2 { return ident(x) }
  }
  0
}
make = (k) => { (x) => { x * k } }
times3 = make(3)
via = (x) => { times3(x) }
two = (a) => { a }
surplus = (x) => { two(x, 99) }
vs = (a, *rest) => { [a, len(rest)] }
tailv = (x) => { vs(x, 1, 2, 3) }
[count(10000, 0), first_big([1, 2, 5, 7]), first_big([]), via(14), surplus(8), tailv(7)]
# expect: [50005000, 105, 0, 42, 8, [7, 3]]
