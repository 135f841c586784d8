# A closure patch binds only into the functions the block itself defined: a
# local that holds another function by then (a closure a call returned) keeps
# the names that function captured; functions defined one after another in a
# loop still reach each other, each turn's pair its own.
compose = (f, g) => { (x) => { g(f(x)) } }
main = () => {
  chain = (x) => { x }
  for i in range(3) {
    f = (x) => { x + 10 ** i }
    chain = compose(chain, f)
  }
  out = []
  for i in range(3) {
    ev = (n) => { if n == 0 { i } else { od(n - 1) } }
    od = (n) => { if n == 0 { 0 - i } else { ev(n - 1) } }
    out.append(ev(3))
  }
  [chain(0), out]
}
main()
# expect: [111, [0, -1, -2]]
