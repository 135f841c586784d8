# Types: a static method called through its struct type runs on the calling
# VM: the instance it builds runs init, and its writes to a struct argument
# stay on that instance.
struct T {
  x = 1
  @static mk(n) => { T(n) }
  @static setx(t) => { t.x = 5 }
  init(self) => { self.x = self.x * 10 }
}
t = T(1)
T.setx(t)
[T.mk(2).x, t.x]
# expect: [20, 5]
