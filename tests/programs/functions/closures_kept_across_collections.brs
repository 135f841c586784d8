# Functions made in loops and kept (in a list, a dict, a struct field, a
# closure's chain, a module name) still run after the table has been collected
# many times; the ones dropped leave their entries to later functions.
struct Box { f }
compose = (f, g) => { (x) => { g(f(x)) } }
main = (n) => {
  kept = []
  named = dict()
  boxes = []
  chain = (x) => { x }
  last = None
  for i in range(n) {
    f = (x) => { x + i }
    if i % 500 == 0 {
      kept.append(f)
      named[i] = f
      boxes.append(Box(f))
      chain = compose(chain, f)
    }
    last = f
  }
  ev = (k) => { if k == 0 { "even" } else { od(k - 1) } }
  od = (k) => { if k == 0 { "odd" } else { ev(k - 1) } }
  total = 0
  for g in kept {
    total = total + g(1)
  }
  [total, named[1500](0), boxes[3].f(2), chain(0), last(0), ev(7), len(kept)]
}
main(5000)
# expect: [22510, 1500, 1502, 22500, 4999, "odd", 10]
