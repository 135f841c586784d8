# `replace` on strs with two str arguments: a text that holds the old part
# (once, many times, at its ends), one that does not (the same str back,
# as Python gives it, also for a character wider than the text's), texts of wider characters, an empty old part, and
# the calls that take the method's own road (a count, an argument that is
# no str, with its error).
escape = (s) => { s.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") }
texts = ["plain", "a\"b\"c", "\\x\n", "\"", "", "日本\"語", "😀\n😀"]
out = []
for t in texts { out.append(escape(t)) }
same = "nothing here"
kept = [same.replace("z", "y") is same, same.replace("", "-"), "aaa".replace("a", "bb"), "abc".replace("b", ""),
        "日本".replace("本", "x"), "ab".replace("b", "日"), "aaaa".replace("a", "b", 2),
        "abc".replace("日", "x") is "abc" or "abc".replace("日", "x") == "abc", "日本".replace("a", "b"), "x😀".replace("😀", "y")]
errors = []
for arg in [1, None] {
  try { "abc".replace(arg, "x") } except {
    e: TypeError => { errors.append(f"TypeError: {e}") }
    e: RuntimeError => { errors.append(str(e)) }
  }
}
[out, kept, errors]
# expect: [['plain', 'a\\"b\\"c', '\\\\x\\n', '\\"', '', '日本\\"語', '😀\\n😀'], [True, '-n-o-t-h-i-n-g- -h-e-r-e-', 'bbbbbb', 'ac', '日x', 'a日', 'bbaa', True, '日本', 'xy'], ['TypeError: replace() argument 1 must be str, not int', 'TypeError: replace() argument 1 must be str, not None']]
