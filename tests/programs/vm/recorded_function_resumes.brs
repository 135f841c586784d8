# A hot function whose recorded call stops at something a trace cannot
# hold runs on after the recording ends, its loops back in the hot loop,
# and a finally block it falls through keeps its frame checked.
fill = (n) => {
  xs = []
  i = 0
  while i < n {
    xs.append([i, i * i])
    i = i + 1
  }
  total = 0
  for j in range(n) {
    total = total + xs[j][1]
  }
  try {
    total = total + 1
  } finally {
    total = total * 2
  }
  k = 0
  while k < 3 { k = k + 1 }
  [len(xs), total + k]
}
results = []
for r in range(4) { results.append(fill(r + 3)) }
results
# expect: [[3, 15], [4, 33], [5, 65], [6, 115]]
