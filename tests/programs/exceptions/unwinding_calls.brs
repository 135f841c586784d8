# An error raised three calls deep reaches the handler of the outermost
# frame; the finally blocks of the frames in between run on the way, and a
# handler in a middle frame that names another type lets it pass.
log = []
third = (x) => {
  log.append(f"third {x}")
  if x > 1 { raise ValueError(f"bad {x}") }
  x
}
second = (x) => {
  try {
    r = third(x + 1)
    log.append("second returned")
    r
  } except {
    e: KeyError => { log.append("wrong handler") }
  } finally {
    log.append(f"second finally {x}")
  }
}
first = (x) => {
  r = second(x + 1)
  log.append("first returned")
  r
}
caught = []
for i in range(-1, 2) {
  try {
    caught.append(first(i))
  } except {
    e: ValueError => { caught.append(str(e)) }
  }
}
[caught, log]
# expect: [[1, 'bad 2', 'bad 3'], ['third 1', 'second returned', 'second finally 0', 'first returned', 'third 2', 'second finally 1', 'third 3', 'second finally 2']]
