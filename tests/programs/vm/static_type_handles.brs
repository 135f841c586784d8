# Objects of builtin (static) types that are no numbers come back from
# Python as handles at once: a dict's views, a range, a bound builtin
# method, a type, a builtin function; the numbers among them keep their
# own conversions (a wide int, a float, a complex), and a struct keeps its.
struct P { x: int }
walk = (xs) => {
  out = []
  for x in xs { out.append(x) }
  out
}
d = {"a": 1, "b": 2}
keys = d.keys()
items = d.items()
r = range(1, 4)
upper = "abc".upper
kind = int
wide = int("1" * 30)
half = float("0.5")
z = complex(1, 2)
ps = [P(5)]
back = ps[0]
[walk(keys), walk(items), walk(r), upper(), kind("7") + 1, typeof(wide), wide % 1000, half * 2, z.imag,
 typeof(keys), typeof(r), back.x, len(items)]
# expect: [['a', 'b'], [('a', 1), ('b', 2)], [1, 2, 3], 'ABC', 8, 'int', 111, 1.0, 2.0, 'dict_keys', 'range', 5, 2]
