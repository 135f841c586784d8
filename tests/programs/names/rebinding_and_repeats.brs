# Top-level values that are assigned again, computed again or rebound
# where no plain assignment shows it: assignments overwritten unread, a
# repeated sum whose first holder is assigned again, a product that does
# not change in a loop, one whose operand a try in the loop rebinds, and
# names rebound by a block statement and by a match.
a = 1
b = 2
x = 10
x = 20
c = a + b
d = a + b
c = 0
i = 0
n = 4
while i < n {
  inv = a * b
  i = i + 1
}
k = 1
j = 0
total = 0
while j < 3 {
  t = a * k
  try { k = k + 1 } except { e: ValueError => { } }
  total = total + t
  j = j + 1
}
s = 1
p = s + 1
{ s = 10 }
q = s + 1
m = s + 5
match b { 2 => { s = 100 } }
r = s + 5
[x, c, d, inv, total, k, p, q, m, r]
# expect: [20, 0, 3, 2, 6, 4, 2, 11, 15, 105]
