# `+` of two strs of which one is empty gives the other operand itself (the
# same object), in a loop that appends in place and at the top level; the
# empty side of every kind of text.
texts = ["abc", "", "日本", "😀"]
out = []
same = []
for x in texts {
  for y in texts {
    z = x + y
    out.append(z)
    same.append([z is x, z is y])
  }
}
grow = (pieces) => {
  s = ""
  for p in pieces { s = s + p }
  s
}
top = ""
for p in ["", "a", "", "é", ""] { top = top + p }
[out, same, grow(["", "x", "", "日", ""]), grow(["", ""]), top]
# expect: [['abcabc', 'abc', 'abc日本', 'abc😀', 'abc', '', '日本', '😀', '日本abc', '日本', '日本日本', '日本😀', '😀abc', '😀', '😀日本', '😀😀'], [[False, False], [True, False], [False, False], [False, False], [False, True], [True, True], [False, True], [False, True], [False, False], [True, False], [False, False], [False, False], [False, False], [True, False], [False, False], [False, False]], 'x日', '', 'aé']
