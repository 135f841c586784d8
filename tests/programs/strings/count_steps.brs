# `count` of one character in a str of one byte a character: ASCII and
# Latin-1 texts, the character absent, at both ends and wider than the
# text's characters, an empty text; and the calls that keep the method's
# road (a longer part, an empty part, a wide text, a range, an argument
# that is no str, with its error). Long texts are counted sixteen bytes
# at a time: lengths around one block and past the 255 blocks a lane can
# sum, every byte a match.
texts = ["gattaca", "", "aaa", "café é", "ccgg"]
counts = []
for t in texts {
  counts.append([t.count("a"), t.count("é"), t.count("日"), t.count("c")])
}
long_counts = []
for t in ["a" * 15, "a" * 16, "ba" * 9, "xa" * 2048 + "a", "é" * 4100 + "a" * 17, "a" * 4080] {
  long_counts.append([t.count("a"), t.count("é")])
}
others = ["aaaa".count("aa"), "abc".count(""), "日本日".count("日"), "abcabc".count("a", 1), "x😀x".count("x")]
errors = []
try { "abc".count(1) } except {
  e: TypeError => { errors.append(f"TypeError: {e}") }
  e: RuntimeError => { errors.append(str(e)) }
}
[counts, others, errors, long_counts]
# expect: [[[3, 0, 0, 1], [0, 0, 0, 0], [3, 0, 0, 0], [1, 2, 0, 1], [0, 0, 0, 2]], [2, 4, 2, 1, 2], ['TypeError: count() argument 1 must be str, not int'], [[15, 0], [16, 0], [9, 0], [2049, 0], [17, 4100], [4080, 0]]]
