# Struct instances read back from lists and tuples by index, through a
# field's list (`self.tasks[i]`) and a slot's: the same instance each time,
# a change made through one read seen through the others, mixed items (and
# a loop over them), negative indexes, and the errors of a missing field and
# of a method on an item that is no struct.
struct Task {
  id: int
  next
  bump(self, by) => { self.id = self.id + by }
}
struct Board {
  tasks
  pick(self, i) => { self.tasks[i] }
  total(self) => {
    s = 0
    for i in range(len(self.tasks)) {
      t = self.tasks[i]
      if typeof(t) == "Task" { s = s + t.id }
    }
    s
  }
}
run = () => {
  a = Task(1, None)
  b = Task(2, a)
  board = Board([a, 7, None, b])
  out = []
  board.pick(0).bump(10)
  board.tasks[-1].bump(100)
  out.append([a.id, b.id, board.pick(3).next is a, board.pick(0) is board.tasks[0]])
  pair = tuple(b, a)
  pair[1].bump(1)
  out.append([pair[0].next.id, pair[-1] == a, board.total()])
  a = None
  b = None
  out.append(board.pick(3).next.id)
  # A loop over structs, a function and numbers: each item its own word.
  seen = []
  for item in [board.pick(3), (x) => { x * 2 }, board.pick(0), 5] {
    seen.append(if typeof(item) == "Task" { item.id } else { if typeof(item) == "int" { item } else { item(4) } })
  }
  out.append(seen)
  try {
    board.pick(0).missing
  } except {
    e: RuntimeError => { out.append(str(e)) }
    e: AttributeError => { out.append(str(e)) }
  }
  try { board.pick(1).bump(1) } except {
    e: RuntimeError => { out.append("int") }
    e: AttributeError => { out.append("int") }
  }
  out
}
run()
# expect: [[11, 102, True, True], [12, True, 114], 12, [102, 8, 12, 5], "'Task' has no attribute 'missing'", 'int']
