# One lambda's code runs under many closures, read in turn: each read of a
# captured name finds that closure's own entry, and a captured None reads
# as absent there (the global is read), whichever closure read it last.
make = (a, b) => {
  (x) => { [a, b, x] }
}
fs = [make(1, 2), make(10, None), make("a", "b")]
b = "global b"
out = []
for i in range(2) {
  for f in fs { out.append(f(i)) }
}
out
# expect: [[1, 2, 0], [10, 'global b', 0], ['a', 'b', 0], [1, 2, 1], [10, 'global b', 1], ['a', 'b', 1]]
