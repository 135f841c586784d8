# Integers between 47 and 64 bits and just past them, in a loop and at the top
# level: machine-word results, the crossings into GMP and back, floor
# division and modulo of every sign, and the errors.
run = () => {
  x = 12345
  total = 0
  for i in range(2000) {
    x = (x * 1103515245 + 12345) % 2147483648
    total = total + x % 1000
  }
  big = 9223372036854775807
  low = 0 - 9223372036854775807 - 1
  wide = 140737488355328
  out = [total, x]
  out.append([big + 1, low - 1, big * 2, low * 0 - 1, low // -1, low % -1, big - low])
  out.append([wide * wide, wide * -wide, (wide * 3) // 7, (wide * 3) % -7, (0 - wide * 3) // 7, (0 - wide * 3) % 7])
  out.append([(wide * wide) // wide == wide, (big + 1) - 1 == big, low // 1, low % 3, big // -2, big % -2])
  errors = []
  try { (wide * 5) // 0 } except { e: ZeroDivisionError => { errors.append("zero") } }
  try { (wide * 5) % 0 } except { e: ZeroDivisionError => { errors.append("zero") } }
  out.append(errors)
  out
}
first = run()
y = 140737488355328 * 3
z = y * 2 - 1
top = [y, z, z // -5, z % -5, z - y - y]
[first == run(), first, top]
# expect: [True, [1002192, 684987369, [9223372036854775808, -9223372036854775809, 18446744073709551614, -1, 9223372036854775808, 0, 18446744073709551615], [19807040628566084398385987584, -19807040628566084398385987584, 60316066437997, -2, -60316066437998, 2], [True, True, -9223372036854775808, 1, -4611686018427387904, -1], ['zero', 'zero']], [422212465065984, 844424930131967, -168884986026394, -3, -1]]
