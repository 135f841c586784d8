# `s = s + piece` on strs: a str that only the slot holds grows in place;
# one that another name, a list, a dict key or the piece itself also
# holds is left as it was, and the pieces of every kind of text keep
# their characters.
build = (pieces) => {
  s = ""
  for p in pieces { s = s + p }
  s
}
# The value of an `if` branch: the sum stored and left on the stack.
lines = (n) => {
  s = ""
  ends = []
  for i in range(n) {
    s = s + str(i)
    ends.append(if i % 2 == 1 { s = s + "|" } else { len(s) })
  }
  [s, ends]
}
shared = () => {
  s = "ab"
  s = s + "c"
  t = s
  s = s + "d"
  kept = [s]
  s = s + "e"
  keys = {s: 1}
  s = s + "f"
  twice = s + s
  s = s + s
  u = (s + "x") + "y"
  w = s + "z"
  [s, t, kept, keys, twice, u, w]
}
captured = () => {
  s = "q"
  read = () => { s }
  s = s + "r"
  [s, read()]
}
mixed = build(["a", "é", "b", "日本", "c", "😀", "", "d"])
ascii = build(["ab"] * 5)
s = "top"
for i in range(3) { s = s + str(i) }
alias = s
s = s + "!"
failed = "none"
try { failed = "a" + 1 } except { e: TypeError => { failed = f"TypeError: {e}" } }
[build(["x", "y", "z"]), lines(4), ascii, mixed, shared(), captured(), s, alias, failed]
# expect: ['xyz', ['01|23|', [1, '01|', 4, '01|23|']], 'ababababab', 'aéb日本c😀d', ['abcdefabcdef', 'abc', ['abcd'], {'abcde': 1}, 'abcdefabcdef', 'abcdefabcdefxy', 'abcdefabcdefz'], ['qr', 'q'], 'top012!', 'top012', 'TypeError: can only concatenate str (not "int") to str']
