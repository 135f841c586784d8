# Brisel functions called back from Python again and again while the
# caller's tables change between the calls and inside them: functions made
# between two calls (and many made in a loop, then dropped), functions a
# call makes or hands back (called again once the caller's have changed),
# an enum declared after the first calls and read inside the later ones, a
# callback calling back. Each call sees the caller's functions and types as
# they stand at that call.
collect = (it) => {
  out = []
  for v in it { out.append(v) }
  out
}
step = (v) => { v + 1 }
first = collect(map((v) => { step(v) }, [1, 2, 3]))
step = (v) => { v * 10 }
second = collect(map((v) => { step(v) }, [1, 2, 3]))
adders = collect(map((k) => { (x) => { x + k } }, [1, 2, 3]))
applied = collect(map((f) => { f(100) }, adders))
make = (i) => { (v) => { v - i } }
gs = []
for i in range(300) { gs.append(make(i)) }
g = gs[-1]
gs = []
third = collect(map((v) => { step(v) + g(v) }, [1, 2]))
enum Mood { Calm; Loud }
moods = collect(map((v) => { if v > 1 { Mood.Loud } else { Mood.Calm } }, [1, 2]))
same = collect(map((m) => { m == Mood.Loud }, moods))
nested = collect(map((v) => { sorted([v, -v, 0], key=(w) => { tuple(-w, step(w)) }) }, [2, 5]))
again = collect(map((v) => { step(v) }, [4]))
handed = collect(map((v) => { step }, [1]))
step = (v) => { v - 1 }
later = [handed[0](7), collect(map((v) => { step(v) }, [7]))[0]]
[first, second, applied, third, same, nested, again, later]
# expect: [[2, 3, 4], [10, 20, 30], [101, 102, 103], [-288, -277], [False, True], [[2, 0, -2], [5, 0, -5]], [40], [70, 6]]
