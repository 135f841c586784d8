# `str` of an Int and `sorted` of a dict, the calls a serialiser makes per
# value: Ints of every width (one digit, a new str each time as the int's
# own conversion gives it, negative, the word's ends, past it), dicts of
# str, int and mixed keys with the comparison's error, an empty dict, and a
# `str` or `sorted` of the program's own, which keeps its own road.
ints = [0, 7, -3, 10, 99999, -100000, 70368744177663, -70368744177664, 2 ** 50, -(2 ** 70)]
texts = []
for n in ints { texts.append(str(n)) }
shared = [str(7) is str(7), str(-1) == "-1", len(str(123456789))]
keys = [sorted({"b": 1, "a": 2, "c": 3}), sorted({3: "x", -1: "y", 2: "z"}), sorted(dict()), sorted({"é": 1, "e": 2})]
errors = []
try { sorted({"a": 1, 2: 3}) } except {
  e: TypeError => { errors.append(f"TypeError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
mine = () => {
  str = (n) => { "<" + f"{n}" + ">" }
  sorted = (d) => { len(d) }
  [str(5), sorted({"a": 1})]
}
[texts, shared, keys, errors, mine()]
# expect: [['0', '7', '-3', '10', '99999', '-100000', '70368744177663', '-70368744177664', '1125899906842624', '-1180591620717411303424'], [False, True, 9], [['a', 'b', 'c'], [-1, 2, 3], [], ['e', 'é']], ["TypeError: '<' not supported between instances of 'int' and 'str'"], ['<5>', 1]]
