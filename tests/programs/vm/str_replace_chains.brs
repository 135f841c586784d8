# A chain of `replace` calls with str constants on a slot's str runs on the
# str where it lies: links that change the text and links that leave it (the
# same str back), texts of every width, an empty or a long old part, a chain
# longer than one step takes, a slot that holds a struct with a `replace`
# method and then a str again, and constants that are no strs (the method's
# error, at the first link and after one).
struct Doc {
  text
  replace(self, a, b) => { "doc:" + self.text + a + b }
}
escape = (s) => { s.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") }
wide = (s) => { s.replace("", "-").replace("ab", "A").replace("日本", "J").replace("😀", "E").replace("xyzxyzxyz", "?") }
long = (s) => {
  s.replace("a", "b").replace("b", "c").replace("c", "d").replace("d", "e").replace("e", "f").replace("f", "g")
    .replace("g", "h").replace("h", "i").replace("i", "j").replace("j", "k").replace("k", "l").replace("l", "m")
    .replace("m", "n").replace("n", "o").replace("o", "p").replace("p", "q").replace("q", "r")
}
kinds = (s) => { s.replace("a", "b") }
bad_first = (s) => { s.replace(1, "x").replace("a", "b") }
bad_later = (s) => { s.replace("a", "b").replace("b", None) }
texts = ["plain", "a\"b\"c", "\\x\n", "\"", "", "é\"\n", "日本\"語", "😀\n😀", "abab", "xyzxyzxyz"]
out = []
for round in range(3) {
  for t in texts { out.append([escape(t), wide(t), long(t)]) }
}
same = []
for t in ["plain", "日本", "😀", ""] { same.append(escape(t) is t) }
mixed = []
for v in ["abc", Doc("t"), "cab", Doc("u"), "aaa"] { mixed.append(kinds(v)) }
errors = []
for f in [bad_first, bad_later] {
  for t in ["abc", "xyz"] {
    try { errors.append(f(t)) } except {
      e: TypeError => { errors.append(f"TypeError: {e}") }
    }
  }
}
n = len(texts)
[out[0:n], out[0:n] == out[n:2 * n] and out[0:n] == out[2 * n:3 * n], same, mixed, errors]
# expect: [[['plain', '-p-l-a-i-n-', 'rrrrr'], ['a\\"b\\"c', '-a-"-b-"-c-', 'r"r"r'], ['\\\\x\\n', '-\\-x-\n-', '\\x\n'], ['\\"', '-"-', '"'], ['', '-', ''], ['é\\"\\n', '-é-"-\n-', 'é"\n'], ['日本\\"語', '-日-本-"-語-', '日本"語'], ['😀\\n😀', '-E-\n-E-', '😀\n😀'], ['abab', '-a-b-a-b-', 'rrrr'], ['xyzxyzxyz', '-x-y-z-x-y-z-x-y-z-', 'xyzxyzxyz']], True, [True, True, True, True], ['bbc', 'doc:tab', 'cbb', 'doc:uab', 'bbb'], ['TypeError: replace() argument 1 must be str, not int', 'TypeError: replace() argument 1 must be str, not int', 'TypeError: replace() argument 2 must be str, not None', 'TypeError: replace() argument 2 must be str, not None']]
