# A surplus argument is dropped on every road of a call: a local after the
# parameters starts nil, whether the callee is entered by a plain call, a
# tail call or as a struct method.
later = (a) => {
  if a > 100 { b = 1 }
  b
}
plain = later(1, 2)
tail = (x) => { later(x, 7) }
struct Box {
  v: int
  peek(self, a) => {
    if a > 100 { c = 1 }
    c
  }
}
[plain, tail(3), Box(1).peek(2, 3), later(200, 5)]
# expect: [None, None, None, 1]
