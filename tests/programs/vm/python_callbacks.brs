# Brisel functions called back from Python (sort keys, map, filter): each
# call runs as if fresh, whatever the one before made or left behind (a
# closure, a struct, a failure caught in between), and sees the program's
# globals.
struct P { x }
scale = 3
collect = (it) => {
  out = []
  for v in it { out.append(v) }
  out
}
by_neg = sorted([3, 1, 2], key=(v) => { -v })
made = collect(map((v) => { f = () => { v * scale }; f() }, [1, 2, 3]))
kept = collect(filter((p) => { p.x > 1 }, [P(1), P(2), P(3)]))
failed = "none"
try {
  sorted([1, 0, 2], key=(v) => { 10 // v })
} except {
  e: ZeroDivisionError => { failed = "zero" }
  e: RuntimeError => { failed = "zero" }
}
again = sorted(["bb", "a", "ccc"], key=(s) => { len(s) })
named = sorted([2, 3, 1], key=(v) => { tuple(v % 2, v) })
[by_neg, made, collect(map((p) => { p.x }, kept)), failed, again, named]
# expect: [[3, 2, 1], [3, 6, 9], [2, 3], 'zero', ['a', 'bb', 'ccc'], [2, 1, 3]]
