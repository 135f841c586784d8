# VM: a long chain of struct instances held through lists (each list holds
# an instance whose field is the next list) is released in a loop when its
# head goes, not by recursion on the native stack.
struct N {
  next
}
chain = (n) => {
  x = None
  for i in range(n) { x = [N(x)] }
  x
}
c = chain(100000)
first = c[0].next[0].next is not None
c = None
c = chain(100000)
[first, len(c)]
# expect: [True, 1]
