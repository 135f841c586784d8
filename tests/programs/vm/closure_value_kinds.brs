# A captured name read over and over gives the value it holds, of any kind:
# immediates (Int, Bool, floats of either sign, infinities, NaN) as they are,
# counted values (big Int, str, list, struct instance) each read with a
# reference of its own, so that they outlive every read and stay the one
# object.
struct P {
  x: int
}
make = (v) => { () => { v } }
inf = 1e308 * 10
kinds = [5, True, -2.5, inf, -inf, inf - inf, 10 ** 30, "text", [1, 2], P(7)]
out = []
for k in kinds {
  f = make(k)
  first = f()
  same = 0
  for _ in range(300) {
    r = f()
    if r is first or r != r { same = same + 1 }
  }
  out.append(same)
}
kinds[8].append(3)
held = make(kinds[8])
kinds = None
for _ in range(300) { held() }
[out, held(), make(10 ** 30)() + 1, make(P(8))().x]
# expect: [[300, 300, 300, 300, 300, 300, 300, 300, 300, 300], [1, 2, 3], 1000000000000000000000000000001, 8]
