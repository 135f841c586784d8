# while and for loops with break and continue.
total = 0
for i in range(20) {
  if i % 2 == 0 { continue }
  if i > 11 { break }
  total = total + i
}
n = 0
while True {
  n = n + 1
  if n == 7 { break }
}
evens = []
for x in [1, 2, 3, 4, 5, 6] {
  if x % 2 { continue }
  evens.append(x)
}
[total, n, evens]
# expect: [36, 7, [2, 4, 6]]
