# `count` of one character in a str of one byte a character: ASCII and
# Latin-1 texts, the character absent, at both ends and wider than the
# text's characters, an empty text; and the calls that keep the method's
# road (a longer part, an empty part, a wide text, a range, an argument
# that is no str, with its error).
texts = ["gattaca", "", "aaa", "café é", "ccgg"]
counts = []
for t in texts {
  counts.append([t.count("a"), t.count("é"), t.count("日"), t.count("c")])
}
others = ["aaaa".count("aa"), "abc".count(""), "日本日".count("日"), "abcabc".count("a", 1), "x😀x".count("x")]
errors = []
try { "abc".count(1) } except {
  e: TypeError => { errors.append(f"TypeError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
[counts, others, errors]
# expect: [[[3, 0, 0, 1], [0, 0, 0, 0], [3, 0, 0, 0], [1, 2, 0, 1], [0, 0, 0, 2]], [2, 4, 2, 1, 2], ['TypeError: count() argument 1 must be str, not int']]
