# Names a function reads from its own closure entry, read at each call:
# a function shadowed by a local, the entry bound to a list (a counted
# value) and then to a function again, read before and after.
count = (n) => {
  if n == 0 { return 0 }
  1 + count(n - 1)
}
r1 = count(3)
shadow = (n) => {
  count = (m) => { -1 }
  count(n)
}
r2 = shadow(5)
peek = () => { count }
r3 = peek()(2)
count = [1, 2]
r4 = peek()
r5 = peek()
count = (n) => { n * 10 }
r6 = peek()(4)
[r1, r2, r3, r4, r5, r6]
# expect: [3, -1, 2, [1, 2], [1, 2], 40]
