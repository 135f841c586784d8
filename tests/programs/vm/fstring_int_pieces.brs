# Ints among the pieces of an f-string inside a loop: beside ASCII, Latin-1
# and wider text (whose join takes the general road), a bool and a float, a
# piece chosen by a condition, a conversion and a spec.
w = "日本"
pieces = (n) => {
  out = []
  for i in range(2) {
    k = i - n
    out.append(f"<{k}|{w}{k}|ß{k}|{k == 0}{k * 0.5}|{if k > 0 { k } else { "neg" }}|{k!r}{k:03}>")
  }
  out
}
pieces(1)
# expect: ['<-1|日本-1|ß-1|False-0.5|neg|-1-01>', '<0|日本0|ß0|True0.0|neg|0000>']
