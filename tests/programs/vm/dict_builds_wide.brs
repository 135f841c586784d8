# A dict literal of more entries than the build peeks at once, in a
# function's loop: str keys on both sides of that count, numbers, a bool
# equal to an earlier Int key (the first key kept, the last value), nil,
# and a str key written again last.
mk = (i) => {
  {"a": i, "b": 1, "c": 2, "d": 3, "e": 4, "f": 5, "g": 6, "h": 7, "i": 8, "j": 9, "k": 10, "l": 11, "m": 12,
   "n": 13, "o": 14, "p": 15, "q": [i], 3: "x", 3.5: "y", 1: "one", True: "t", None: "nil", "a": f"last{i}"}
}
out = []
for i in range(40) { out.append(mk(i)) }
[out[39], len(out[0])]
# expect: [{'a': 'last39', 'b': 1, 'c': 2, 'd': 3, 'e': 4, 'f': 5, 'g': 6, 'h': 7, 'i': 8, 'j': 9, 'k': 10, 'l': 11, 'm': 12, 'n': 13, 'o': 14, 'p': 15, 'q': [39], 3: 'x', 3.5: 'y', 1: 't', None: 'nil'}, 21]
