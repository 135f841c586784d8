# A recursive function that reads a module name, called again and again
# from outside its recursion: a compiled form (memoised by its argument) may
# serve only while the name holds what it held, and the calls after the
# name changes give the new sums.
k = 1
g = (n) => {
  if n < 1 { return n }
  g(n - 1) + k
}
out = []
for r in range(6) {
  if r == 3 { k = 5 }
  out.append(g(20))
}
out
# expect: [20, 20, 20, 100, 100, 100]
