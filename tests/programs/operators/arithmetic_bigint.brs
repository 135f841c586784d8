# Integer arithmetic past 64 bits, floor division and modulo with negative operands.
a = 2 ** 100
b = a // 3
big = 1 << 70
[a, b, 7 % -3, -7 // 2, big, (2 ** 64) // (2 ** 32) == 4294967296, 3 * 4 + 2 ** 3]
# expect: [1267650600228229401496703205376, 422550200076076467165567735125, -2, -4, 1180591620717411303424, True, 20]
