# `typeof` of a number, nil, a bool, a function value or an exact str,
# list, tuple, dict or set runs beside the loops and hands out that name's
# one shared str; a struct, a range or an object of another class takes the
# general road. Both give the same names, in a function's loop and at the
# top level, with temporaries as the operand (dropped by it).
struct P { x: int }
f = () => { 1 }
names = (xs) => {
  out = []
  for x in xs { out.append(typeof(x)) }
  out
}
xs = [1, 2.5, True, None, "s", [1], tuple(1, 2), {"a": 1}, set(1, 2), f, P(1), 2 ** 100, len, range(3),
      1e300 * 1e300, ValueError("v")]
top = []
for x in xs { top.append(typeof(x)) }
kinds = names(xs)
temporaries = [typeof([1, 2]), typeof({"k": [3]}), typeof("a" + "b"), typeof(tuple([1], [2]))]
same = [typeof(1) is typeof(2), typeof("a") is typeof("b"), typeof([]) == "list", typeof(P(2)) == "P"]
[kinds == top, kinds, temporaries, same]
# expect: [True, ['int', 'float', 'bool', 'nil', 'string', 'list', 'tuple', 'dict', 'set', 'function', 'P', 'int', 'function', 'range', 'float', 'ValueError'], ['list', 'dict', 'string', 'tuple'], [True, True, True, True]]
