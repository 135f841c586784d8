# dicts, written at the top level of a script
words = []
for i in range(5003) {
  words.append(f"w{i * 7919 % 5003}")
}
counts = dict()
for _ in range(2400) {
  for w in words {
    counts[w] = counts.get(w, 0) + 1
  }
  for i in range(0, 5003, 3) {
    w = words[i]
    counts[w] = counts[w] - 1
  }
}
checksum = 0
for w in counts {
  c = counts[w]
  checksum = (checksum + c * c + len(w)) % 1000003
}
print(len(counts), checksum)
