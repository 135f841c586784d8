# raise, except by type with a binding, and finally on both paths.
log = []
safe_div = (a, b) => {
  result = None
  try {
    result = a // b
  } except {
    e: ZeroDivisionError => {
      log.append("zero")
      result = -1
    }
  } finally {
    log.append("done")
  }
  result
}
r1 = safe_div(7, 2)
r2 = safe_div(1, 0)
caught = None
try {
  raise ValueError("bad value")
} except {
  e: ValueError | TypeError => { caught = str(e) }
}
[r1, r2, log, caught]
# expect: [3, -1, ['done', 'zero', 'done'], 'bad value']
