# An ND recursion declared without a seed (`~~(f)`) is called with one
# later; broadcast over seeds (`xs.[~~ f]`) it runs for each at once.
fact = ~~((n, recur) => { if n <= 1 { 1 } else { n * recur(n - 1) } })
fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }
[fact(5), fact(1), [5, 10].[~~ fib]]
# expect: [120, 1, [5, 55]]
