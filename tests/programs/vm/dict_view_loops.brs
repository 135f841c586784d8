# Loops over a dict's view (`for k, v in d.items()`, `d.keys()`,
# `d.values()`), whose turns read the dict's table where it lies, and the
# tests of the key against str constants behind the head: values of every
# kind a slot takes (numbers, None, bools, strs, lists, an int past the
# words, a struct), a table of ints and of mixed keys, holes left by
# removed keys, an empty dict, a key kept elsewhere (its slot's handle not
# the loop's alone), a break, nested loops, and an `items` that is a
# struct's field or method.
struct Box { items }
struct Pairs {
  n: int
  items(self) => { [["u", self.n], ["w", self.n + 1]] }
}

walk = (d) => {
  out = []
  kept = []
  for k, v in d.items() {
    if k == "a" {
      out.append(["a", v])
    } elif k != "b" {
      out.append([k, f"{v}"])
      kept.append(k)
    } else {
      out.append("b")
    }
  }
  out.append(len(kept))
  out
}

tests = () => {
  d = dict(a=1, b=2.5, c="x", e=None, f=True, g=[1, 2], h=2 ** 70)
  d["i"] = Box(3)
  out = [walk(d), walk(dict()), walk(dict(a=[0]))]
  ints = dict()
  for i in range(12) { ints[i * 3] = f"n{i}" }
  ints.pop(0)
  ints.pop(9)
  total = 0
  names = []
  for k, v in ints.items() {
    total = total + k
    names.append(v)
  }
  out.append([total, names])
  mixed = dict()
  mixed["p"] = 1
  mixed[2] = "q"
  mixed[tuple(1, 2)] = 3.5
  out.append(walk(mixed))
  ks = []
  for k in d.keys() { ks.append(k) }
  vs = []
  for v in ints.values() { vs.append(v) }
  out.append([ks, vs])
  firsts = []
  for k, v in d.items() {
    if k == "c" { break }
    firsts.append(k)
  }
  out.append(firsts)
  pairs = []
  for k, v in dict(x=1, y=2).items() {
    for j, w in dict(x=10, z=30).items() {
      if k == j { pairs.append(v + w) }
    }
  }
  out.append(pairs)
  boxed = []
  for k, v in Box([["s", 1], ["t", 2]]).items {
    boxed.append(k)
  }
  for k, v in Pairs(5).items() {
    boxed.append(v)
  }
  out.append(boxed)
  out
}
tests()
# expect: [[['a', 1], 'b', ['c', 'x'], ['e', 'None'], ['f', 'True'], ['g', '[1, 2]'], ['h', '1180591620717411303424'], ['i', 'Box(items=3)'], 6], [0], [['a', [0]], 0], [189, ['n1', 'n2', 'n4', 'n5', 'n6', 'n7', 'n8', 'n9', 'n10', 'n11']], [['p', '1'], [2, 'q'], [(1, 2), '3.5'], 3], [['a', 'b', 'c', 'e', 'f', 'g', 'h', 'i'], ['n1', 'n2', 'n4', 'n5', 'n6', 'n7', 'n8', 'n9', 'n10', 'n11']], ['a', 'b'], [11], ['s', 't', 5, 6]]
