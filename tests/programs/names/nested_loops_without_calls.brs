# Loops without calls inside one another at the top level, leaving by
# break and continue at every depth; a function reads the names after.
read = () => { [a, b, n, hits] }
hits = 0
n = 0
for a in range(4) {
  if a == 3 { break }
  n = 0
  while True {
    n = n + 1
    if n % 2 == 0 { continue }
    if n > 5 { break }
    for b in range(3) {
      if b == 1 { continue }
      hits = hits + 1
    }
  }
}
a = 9
b = 8
read()
# expect: [9, 8, 7, 18]
