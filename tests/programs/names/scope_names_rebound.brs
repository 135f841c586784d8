# Names a function reads from its closure or, lacking them there, from the
# globals: each read sees the binding of the moment, across redefinitions
# and patched closures, also after a read of the same name has gone to the
# globals before; a nested closure's parent scope is read as well.
h = () => { 1 }
f = () => { h() }
r1 = f()
h = () => { 2 }
r2 = f()
g = () => { k }
k = 10
r3 = g()
k = 11
r4 = g()
glob = 100
outer = () => {
  base = 5
  inner = () => { base + glob }
  [inner(), inner()]
}
r5 = outer()
glob = 200
[r1, r2, r3, r4, r5, outer(), f(), g()]
# expect: [1, 2, 10, 11, [105, 105], [205, 205], 2, 11]
