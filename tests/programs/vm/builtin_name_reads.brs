# Builtin names read in a function's loop, then shadowed: by a module name
# bound after the first reads (and bound again), and by a closure's own
# binding; a name bound nowhere fails as a NameError the caller catches.
count = (xs) => {
  t = 0
  for i in range(3) { t = t + len(xs) }
  t
}
out = [count([1, 2])]
len = (xs) => { 100 }
out.append(count([1, 2]))
len = (xs) => { 1 }
out.append(count([1, 2]))
make = () => {
  abs = (x) => { 0 - 1 }
  () => { [abs(5), max(1, 2)] }
}
out.append(make()())
g = (n) => {
  for i in range(n) { no_such_name }
}
try { g(2) } except { e: NameError => { out.append("name error") } }
out
# expect: [6, 300, 3, [-1, 2], 'name error']
