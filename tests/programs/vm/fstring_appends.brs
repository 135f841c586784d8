# `xs.append(f"...")` in a loop: the piece goes straight into an exact
# list, the call's None kept when it is read; a struct's own append method
# and wider text take their usual roads, and a list that only the call
# holds is dropped after the append.
struct Log {
  items
  append(self, s) => { self.items.append(s + "!") }
}
fill = (xs, log, n) => {
  answers = []
  for i in range(n) {
    xs.append(f"a{i}")
    answers.append(xs.append(f"b{i * 2}"))
    log.append(f"c{i}")
    [].append(f"d{i}")
    xs.append(f"{i}日")
  }
  answers
}
xs = ["start"]
log = Log([])
answers = fill(xs, log, 2)
[xs, log.items, answers]
# expect: [['start', 'a0', 'b0', '0日', 'a1', 'b2', '1日'], ['c0!', 'c1!'], [None, None]]
