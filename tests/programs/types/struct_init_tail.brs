# A struct with an initialiser built in tail position runs its initialiser
# as a plain call does, the instance being the call's result; built in a
# loop, each instance is its own.
struct P {
  x: int
  init(self) => { self.x = self.x * 10 }
}
mk = (v) => { P(v) }
direct = P(3).x
built = []
for i in range(3) {
  built.append(mk(i).x)
}
[mk(4).x, direct, built]
# expect: [40, 30, [0, 10, 20]]
