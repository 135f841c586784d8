# Closures capturing their defining scope, and recursive functions.
make_adder = (k) => { (x) => { x + k } }
add5 = make_adder(5)
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }
[add5(10), make_adder(-1)(1), fib(15), fact(25)]
# expect: [15, 0, 610, 15511210043330985984000000]
