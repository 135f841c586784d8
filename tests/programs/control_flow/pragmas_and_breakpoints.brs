# Pragmas and breakpoint() are statements every executor runs: a pragma
# applies from its place in the program, and breakpoint() without a
# debugger is None.
pragma("nd_mode", "thread")
pragma("tco", True)
b = breakpoint()
total = 0
for i in range(5) {
  breakpoint()
  total = total + i
}
[b, total]
# expect: [None, 10]
