# `==`, `!=` and `in` on strs and small tuples: equal texts of every kind
# of character, the same object, different lengths and kinds; a substring;
# a tuple of strs, ints, floats, bools and None; anything else (a list, a
# tuple of other objects, a struct's own `in`) and the errors keep their
# usual roads.
struct Bag {
  items
  op_in(self, x) => { x in self.items }
}
compare = (xs, ys) => {
  out = []
  for i in range(len(xs)) {
    x = xs[i]
    y = ys[i]
    out.append([x == y, x != y, if x == y { "same" } else { "apart" }])
  }
  out
}
find = (items, container) => {
  out = []
  for x in items { out.append([x in container, x not in container]) }
  out
}
word = "ab" + "c"
texts = compare(["abc", "abc", "abc", "日本", "é", "😀", "", "a", word],
                ["abc", "abd", "abcd", "日本", "e", "😀", "", "aé", "abc"])
subs = find(["b", "bc", "", "x", "本"], "abc日本")
tuple_items = find(["a", "z", 1, 2, 3], tuple("a", 1, 2.0, True, None))
other = find([1, "a"], [1, "a"])
bag = find(["p", "q"], Bag(["p"]))
odd = find([tuple(1, 2), "x"], tuple(tuple(1, 2), "x"))
errors = []
try { 1 in "abc" } except {
  e: TypeError => { errors.append(f"TypeError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
[texts, subs, tuple_items, other, bag, odd, errors]
# expect: [[[True, False, 'same'], [False, True, 'apart'], [False, True, 'apart'], [True, False, 'same'], [False, True, 'apart'], [True, False, 'same'], [True, False, 'same'], [False, True, 'apart'], [True, False, 'same']], [[True, False], [True, False], [True, False], [False, True], [True, False]], [[True, False], [False, True], [True, False], [True, False], [False, True]], [[True, False], [True, False]], [[True, False], [False, True]], [[True, False], [True, False]], ["TypeError: 'in <string>' requires string as left operand, not int"]]
