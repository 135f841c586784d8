# A pragma in a function's code is its own instruction in the hot form,
# whose byte no group of the hot form takes, beside a field store.
struct Box {
  v
}
set_mode = (b, i) => {
  pragma("nd_mode", "sequential")
  b.v = i
  b.v
}
out = []
for i in range(3) { out.append(set_mode(Box(0), i)) }
out
# expect: [0, 1, 2]
