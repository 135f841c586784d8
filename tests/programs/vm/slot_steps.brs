# A slot stepped into itself by an Int constant (`n = n + 1`, `j = j - 3`)
# is one step on the slot: a float, a big integer, a count that leaves the
# small Int range, a string or a bool in the slot take the operator's own
# paths (their results and errors), and steps too large for the short form
# give the same sums.
steps = () => {
  n = 0
  j = 10
  while n < 5 {
    n = n + 1
    j = j - 3
  }
  # across the small Int range's end and back, and a float counter
  k = 70368744177660
  while k < 70368744177666 { k = k + 1 }
  while k > 70368744177660 { k = k - 2 }
  x = 0.5
  while x < 3 { x = x + 1 }
  [n, j, k, x]
}
others = () => {
  f = 1.5
  f = f + 1
  big = 70368744177662
  big = big + 1
  big = big + 1
  big = big - 1
  huge = 2 ** 70
  huge = huge - 1
  low = -70368744177663
  low = low - 1
  b = True
  b = b + 1
  wide = 5
  wide = wide + 127
  wide = wide - -127
  wide = wide + 128
  wide = wide - 200
  s = "a"
  try { s = s + 1 } except { e: TypeError => { s = "TypeError" } }
  [f, big, huge, low, b, wide, s]
}
[steps(), others()]
# expect: [[5, -5, 70368744177660, 3.5], [2.5, 70368744177663, 1180591620717411303423, -70368744177664, 2, 187, 'TypeError']]
