# `strip`, `lstrip` and `rstrip` of an exact str, without an argument (white
# space of every kind) or with a str of one-byte characters, take the
# characters off where the method does: every kind of receiver, nothing to
# take (the receiver itself), everything to take, one side only; other
# arguments and the errors keep the method's road.
texts = ["..a,b;.", "abc", ";;;", "", "é.é", "日本.,", ".😀.", "\t x \n", chr(28) + chr(133) + "y" + chr(160), chr(12288) + "z" + chr(12288), " "]
out = []
for t in texts {
  out.append([t.strip(".,;"), t.lstrip(".,;"), t.rstrip(".,;"), t.strip(), t.lstrip(), t.rstrip(), t.strip("é.")])
}
kept = "abc"
same = [kept.strip(".") is kept, kept.strip() is kept, kept.rstrip("x") is kept]
wide = ["日本日x日".strip("日"), "ab".strip(None), "ab".strip("")]
errors = []
strips = [() => { "abc".strip(1) }, () => { "abc".strip("a", "b") }]
for f in strips {
  try { f() } except {
    e: TypeError => { errors.append(f"TypeError: {e}") }
    e: RuntimeError => { errors.append(str(e)) }
  }
}
[out, same, wide, errors]
# expect: [[['a,b', 'a,b;.', '..a,b', '..a,b;.', '..a,b;.', '..a,b;.', 'a,b;'], ['abc', 'abc', 'abc', 'abc', 'abc', 'abc', 'abc'], ['', '', '', ';;;', ';;;', ';;;', ';;;'], ['', '', '', '', '', '', ''], ['é.é', 'é.é', 'é.é', 'é.é', 'é.é', 'é.é', ''], ['日本', '日本.,', '日本', '日本.,', '日本.,', '日本.,', '日本.,'], ['😀', '😀.', '.😀', '.😀.', '.😀.', '.😀.', '😀'], ['\t x \n', '\t x \n', '\t x \n', 'x', 'x \n', '\t x', '\t x \n'], ['\x1c\x85y\xa0', '\x1c\x85y\xa0', '\x1c\x85y\xa0', 'y', 'y\xa0', '\x1c\x85y', '\x1c\x85y\xa0'], ['\u3000z\u3000', '\u3000z\u3000', '\u3000z\u3000', 'z', 'z\u3000', '\u3000z', '\u3000z\u3000'], [' ', ' ', ' ', '', '', '', ' ']], [True, True, True], ['本日x', 'ab', 'ab'], ['TypeError: strip arg must be None or str', 'TypeError: strip expected at most 1 argument, got 2']]
