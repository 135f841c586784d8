# A struct stored in a list or dict and read back is the same instance (its
# object's handle taken again at once): a change made through one read is
# seen through the others and through the name that made it, also once that
# name is gone, and equality, hashing and printing see the one instance.
struct Task {
  id: int
  link
  bump(self) => { self.id = self.id + 1 }
}
run = () => {
  tasks = []
  first = Task(0, None)
  tasks.append(first)
  for i in range(1, 5) { tasks.append(Task(i, tasks[i - 1])) }
  by_id = dict()
  for t in tasks { by_id[t.id] = t }
  for i in range(5) { tasks[i].bump() }
  tasks[4].link.link.bump()
  by_id[0].bump()
  seen = set()
  for i in range(5) { seen.add(tasks[i]) }
  first = None
  chain = []
  t = tasks[4]
  while t is not None {
    chain.append(t.id)
    t = t.link
  }
  [chain, tasks[0].id, by_id[2] == tasks[2], by_id[2] is tasks[2], len(seen), str(tasks[1])]
}
run()
# expect: [[5, 4, 4, 2, 2], 2, True, True, 5, 'Task(id=2, link=Task(id=2, link=None))']
