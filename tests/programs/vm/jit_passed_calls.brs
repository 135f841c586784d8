# Call sites the JIT's call hook has nothing more to do at are made without
# it (a CallPassed in the hot form): a site that called a builtin and then
# calls function values, a site whose hot function value gives way to
# another one, a recursive function that became hot inside its own
# recursion and is called again from outside, and a loop whose recorded
# turn meets a call the trace cannot make (the recording stops there).
apply = (f, x) => { f(x) }
total = 0
for i in range(300) {
  g = abs
  if i >= 150 { g = (v) => { v * 2 } }
  total = total + apply(g, 0 - i)
}
fns = [(v) => { v + 1 }, (v) => { v * 3 }]
mixed = 0
for i in range(400) {
  mixed = mixed + apply(fns[i // 200], i)
}
fib = (n) => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}
first = fib(15)
again = [fib(12), fib(16), fib(1)]
words = []
for i in range(250) {
  words.append(str(i % 7))
  total = total + len(words[i])
}
[total, mixed, first, again, len(words), words[249]]
# expect: [-55925, 199800, 610, [144, 987, 1], 250, '4']
