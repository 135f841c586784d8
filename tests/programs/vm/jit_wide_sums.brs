# Sums whose middle comes to pass the Int payload (2^46) in later turns
# while what is kept does not, and sums whose kept result comes to pass it:
# the compiled code must give the exact numbers the interpreter gives (a
# big Int where one is kept). x + x + i passes the payload from i = 1664 on.
# The first call of each function is its recorded call.
back = (a, b) => { (a + b) - b + 1 }
kept = (n, x) => {
  t = 0
  for i in range(n) { t = t + (x + i + x) - x - x }
  wide = 0
  for i in range(n) { wide = x + x + i }
  [t, wide]
}
convert = (n, x) => {
  s = 0.0
  for i in range(n) { s = s + 1.0 / (x + x + i - x - x + 1) }
  s
}
calls = (n, x) => {
  c = 0
  for i in range(n) { c = c + back(x + i, x) }
  c
}
x = 35184372088000
[kept(3000, x), kept(3000, x), convert(3000, x) > 8.58, convert(3000, x) < 8.59, calls(3000, x), calls(3000, x)]
# expect: [[4498500, 70368744178999], [4498500, 70368744178999], True, True, 105553116268501500, 105553116268501500]
