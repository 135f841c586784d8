# fib, called from the top level of a script
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}

print(fib(35))
