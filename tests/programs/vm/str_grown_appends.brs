# `s = s + piece` past a few hundred characters, where the str is grown
# with room to spare and later pieces are written into that room: a name
# that shares it, a list that keeps it, a dict lookup that hashes it, a
# piece of wider characters, two strs grown in turn and a str grown at the
# top level each see the characters they should, and a grown str's hash
# and equality agree with a str made at once.
grow = (s, piece, n) => {
  for _ in range(n) { s = s + piece }
  s
}
shared = () => {
  s = grow("", "abc", 100)
  t = s
  s = s + "d"
  kept = [s]
  s = s + "e"
  [len(t), t[-3:], len(kept[0]), kept[0][-2:], len(s), s[-3:]]
}
hashed = () => {
  s = grow("", "xy", 150)
  d = {"x": 1}
  seen = d.get(s) ?? 0
  s = s + "z"
  s = s + "w"
  other = "xy" * 150 + "zw"
  keys = {s: "found"}
  [seen, keys.get(other) ?? "lost", s == other, hash(s) == hash(other)]
}
turns = () => {
  a = grow("", "a", 300)
  b = grow("", "b", 300)
  for i in range(200) {
    a = a + "1"
    b = b + "22"
  }
  [len(a), a.count("1"), len(b), b.count("2"), a[298:302], b[298:302]]
}
wide = () => {
  s = grow("", "q", 300)
  s = s + "日"
  s = s + "本"
  s = s + "e"
  [len(s), s[-4:]]
}
results = []
for round_ in range(3) { results.append(len(grow("r", "stu", 200 + round_))) }
top = ""
for i in range(400) { top = top + "t" }
top = top + "!"
[shared(), hashed(), turns(), wide(), results, len(top), top[-2:]]
# expect: [[300, 'abc', 301, 'cd', 302, 'cde'], [0, 'found', True, True], [500, 200, 700, 400, 'aa11', 'bb22'], [303, 'q日本e'], [601, 604, 607], 401, 't!']
