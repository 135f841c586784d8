# Types: structs that reach each other through their fields, as in a
# constraint solver where the variables point at their constraints and the
# constraints point back. The cycle converts and prints ("..." where an
# instance comes round again) and the solver runs.
struct Node {
  name
  other = None
}
struct Variable {
  name
  value = 0
  determined_by = None
  constraints = None
  init(self) => { self.constraints = [] }
}
struct EqualTo {
  source
  target
  init(self) => {
    self.source.constraints.append(self)
    self.target.constraints.append(self)
    self.target.determined_by = self
  }
  satisfy(self) => { self.target.value = self.source.value }
}
a = Node("a")
b = Node("b", a)
a.other = b
v1 = Variable("v1", 3)
v2 = Variable("v2")
v3 = Variable("v3")
e1 = EqualTo(v1, v2)
e2 = EqualTo(v2, v3)
for con in [e1, e2] { con.satisfy() }
held = [None, None]
held[0] = b
held[1] = v3
pair = tuple(b, {"v": v3})
shown = str(v3)
[str(b), held[0].other.name, v3.value, v2.determined_by.source.name, len(v2.constraints), "..." in str(e2),
 pair[1]["v"].determined_by.target.name, shown.startswith("Variable(name='v3', value=3, determined_by=EqualTo(")]
# expect: ["Node(name='b', other=Node(name='a', other=...))", 'a', 3, 'v1', 2, True, 'v3', True]
