# Recursion past the frame depth limit fails with RecursionError, which a
# program may catch (also as RuntimeError) on every call road: a plain call,
# a call with keywords, a method call, a struct initialiser. The frames of
# the failed calls are gone: the same recursion to a legitimate depth runs
# afterwards, and so does a second overflow.
down = (n) => {
    if n == 0 { return 0 }
    1 + down(n - 1)
}
kw = (n, step=1) => {
    if n == 0 { return 0 }
    step + kw(n - 1, step=step)
}
struct Walker {
    v: int
    walk(self, n) => {
        if n == 0 { return self.v }
        self.walk(n - 1) + 1
    }
}
struct Chain {
    n: int
    init(self) => { Chain(self.n + 1) }
}
caught = (f) => {
    try { f() } except { e: RecursionError => { "RecursionError: " + str(e) } }
}
as_runtime = () => {
    try { down(10 ** 9) } except { e: RuntimeError => { "RuntimeError" } }
}
[caught(() => { down(10 ** 9) }), caught(() => { kw(10 ** 9) }), caught(() => { Walker(0).walk(10 ** 9) }),
    caught(() => { Chain(0) }), as_runtime(), down(9000), Walker(1).walk(9000), caught(() => { down(10 ** 9) })]
# expect: ['RecursionError: maximum recursion depth exceeded', 'RecursionError: maximum recursion depth exceeded', 'RecursionError: maximum recursion depth exceeded', 'RecursionError: maximum recursion depth exceeded', 'RuntimeError', 9000, 9001, 'RecursionError: maximum recursion depth exceeded']
