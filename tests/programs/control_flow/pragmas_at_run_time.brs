# Pragmas are statements every executor runs: each applies from its place
# in the program, and its value is None.
pragma("nd_mode", "thread")
p = pragma("tco", True)
total = 0
for i in range(5) {
  pragma("nd_batch_size", 2)
  total = total + i
}
[p, total]
# expect: [None, 10]
