# `w.strip(c)` (and `lstrip`, `rstrip`) on a slot with a slot or constant
# argument, read where they lie: the receiver and the argument stay their
# slots' (read again after), a result stored over its receiver, an unchanged
# result the receiver itself; a receiver that is no str, an argument that is
# no str and wide characters to strip keep the method's road and its errors.
strips = (words, marks) => {
  out = []
  for w in words {
    v = w.strip(marks)
    left = w.lstrip(".")
    right = w.rstrip(marks)
    w = w.strip(".,")
    out.append([w, v, left, right, v is w, marks])
  }
  out
}
faults = (x, y) => {
  caught = []
  for f in [() => { x.strip(",") }, () => { y.strip(x) }, () => { y.strip(y) }] {
    try { caught.append(f()) } except {
      e: TypeError => { caught.append(f"TypeError: {e}") }
      e: Exception => { caught.append("raised") }
    }
  }
  caught
}
kept = "a.b"
[strips(["..xy,", "y", ".,.", "日.日"], ".,"), faults(7, "日x日"), kept.strip(".") is kept, kept]
# expect: [[['xy', 'xy', 'xy,', '..xy', False, '.,'], ['y', 'y', 'y', 'y', True, '.,'], ['', '', ',.', '', True, '.,'], ['日.日', '日.日', '日.日', '日.日', True, '.,']], ['raised', 'TypeError: strip arg must be None or str', ''], True, 'a.b']
