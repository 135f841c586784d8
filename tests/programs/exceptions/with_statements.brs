# with: __enter__'s result is bound, __exit__ runs after the body and after a raise.
struct Res {
  log: list
  __enter__(self) => {
    self.log.append("enter")
    self
  }
  __exit__(self, t, v, tb) => {
    self.log.append("exit")
    False
  }
}
log = []
with r = Res(log) {
  log.append("body")
}
try {
  with r = Res(log) {
    raise ValueError("inside")
  }
} except {
  ValueError => { log.append("caught") }
}
log
# expect: ['enter', 'body', 'exit', 'enter', 'exit', 'caught']
