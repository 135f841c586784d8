# A frame is reused from call to call: a function that returned from inside
# an except body, a finally block or a match case leaves nothing behind
# (handlers, pending exceptions, bindings) for the next call entered in its
# frame, and plain calls between them keep their fast roads.
pick = (x) => {
  match x {
    (a, b) => { return a + b }
    _ => { return -1 }
  }
}
guarded = (x) => {
  try {
    if x > 1 { raise ValueError("big") }
    return x
  } except {
    e: ValueError => { return 100 + x }
  }
}
fin = (log, x) => {
  try {
    return x * 2
  } finally {
    log.append(x)
  }
}
plain = (x) => { x + 1 }
log = []
out = []
for i in range(4) {
  out.append(guarded(i))
  out.append(plain(i))
  out.append(pick(tuple(i, i)))
  out.append(fin(log, i))
  out.append(pick(i))
}
[out, log]
# expect: [[0, 1, 0, 0, -1, 1, 2, 2, 2, -1, 102, 3, 4, 4, -1, 103, 4, 6, 6, -1], [0, 1, 2, 3]]
