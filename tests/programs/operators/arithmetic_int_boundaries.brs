# Integers across the Int (47-bit) and 64-bit boundaries through the
# interpreter's integer paths: sums, differences and products of slots and
# constants (the fused forms), a product taken modulo a constant or a slot
# in one step, floor division and modulo of every sign, and the values kept
# in a list and a dict and found again by computed equal keys. (Decimal
# literals past 64 bits read as floats: the big values are computed.)
top = 9223372036854775807
vals = [70368744177663, 70368744177664, -70368744177664, -70368744177665, 140737488355328, top, 0 - top - 1, top + 1, (top + 1) * 2, 0 - (top + 1) * 2 - 1, 3037000499, 3037000500, 12345678901, -98765432109, 1, -1, 0, 7]
mods = [7, -7, 1, -1, 1000003, 70368744177663, -70368744177664, top, 0 - (top + 1) * 2 - 1]
run = () => {
  out = []
  for a in vals {
    for b in vals {
      out.append(a * b)
      out.append(a + b)
      out.append(a - b)
      out.append(a * 3 - b)
      out.append(a * b % 1000003)
      out.append(a * b % -7)
      out.append((a + 1) * (b - 1) % 1000003)
    }
    for m in mods {
      out.append(a // m)
      out.append(a % m)
      out.append(a * a % m)
      out.append(a * 70368744177663 % m)
    }
  }
  weighted = 0
  small = 0
  i = 1
  for r in out {
    weighted = weighted + r * i
    small = small + r % 1000003
    i = i + 1
  }
  x = 1
  for k in range(150) { x = x * 3 + 1 }
  for k in range(150) { x = (x - 1) // 3 }
  keys = dict()
  for a in vals { keys[a * 2] = a }
  found = []
  for a in vals { found.append(keys[a + a] == a) }
  [len(out), weighted, small, x, found, out[0:12]]
}
first = run()
t = 70368744177663
u = t * t % 1000003
v = t * 2 * -1
[first == run(), first, u, v, v % 70368744177663, top + 1 - 1 == top]
# expect: [True, [2916, 57594107277998768494692207383776788350866, 1383939016, 1, [True, True, True, True, True, True, True, True, True, True, True, True, True, True, True, True, True, True], [4951760157141380362108141569, 140737488355326, 0, 140737488355326, 204517, -6, 204516, 4951760157141450730852319232, 140737488355327, -1, 140737488355325, 276581]], 204517, -140737488355326, 0, True]
