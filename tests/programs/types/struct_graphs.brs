# Types: struct graphs with cycles and long chains compare, hash, print and
# convert without native recursion. Equality of cyclic graphs terminates: a
# pair of instances met again while it is being compared counts as equal.
struct Node {
  v: int
  next
}
loop = (v) => {
  n = Node(v, None)
  n.next = n
  n
}
n = loop(1)
m = loop(1)
k = loop(2)
p = Node(1, None)
p.next = Node(1, p)
d = dict()
d[n] = "a"
d[m] = "b"
s = set()
s.add(n)
s.add(m)
s.add(k)
chain = (count) => {
  c = None
  for i in range(count) { c = Node(i, c) }
  c
}
long_a = chain(100000)
long_b = chain(100000)
long_c = chain(100000)
long_c.next.v = -1
shown = str(long_a)
keys = set()
keys.add(long_a)
keys.add(long_b)
[n == m, n != m, n == k, n == p, k in [n, m], m in [k, n], d[n], len(d), len(s), str(n), f"{p}",
 long_a == long_b, long_a == long_c, len(keys), shown.startswith("Node(v=99999, next=Node(v=99998, "),
 shown.endswith("next=None" + ")" * 100000), len([n, p]), str([k])]
# expect: [True, False, False, True, False, True, 'b', 1, 2, 'Node(v=1, next=...)', 'Node(v=1, next=Node(v=1, next=...))', True, False, 1, True, True, 2, '[Node(v=2, next=...)]']
