# Remainders by constant divisors in loops (compiled with the JIT): both
# signs of dividend and divisor (a negative one written as a difference,
# which the loop compiles as a constant), powers of two, a divisor past 32
# bits, and products past the 47-bit immediates that a remainder takes at
# once.
a = 0
b = 0
c = 0
d = 0
e = 0
f = 0
for i in range(-300, 300) {
  n = i * 7919 - 13
  a = a + n % 7
  b = b + n % (0 - 3)
  c = c + n % 16
  d = d + n % 10
  e = e + n % 5000000000
  f = f + n % (0 - 641)
}
total = 0
for j in range(9000000, 9000400) {
  total = total + j * j % 7 + j * j % (0 - 10)
}
w = 0
m = 0
while m < 500 {
  w = w + (m * 123456789 - 987654321) % 1000
  m = m + 1
}
[a, b, c, d, e, f, total, w]
# expect: [1799, -600, 4532, 2700, 1504997616500, -191921, -998, 249250]
