# One assignment run again and again under changing frames: each run
# lands where the scope's rule puts it at that moment. A module name the
# function read first is written through; one it did not read becomes the
# function's own; a recursive call between two runs of the same
# assignment leaves the caller's binding to the caller; a name first bound
# in a loop body is bound afresh in every turn.
total = 0
add_all = (xs) => {
  for x in xs { total = total + x }
  total
}
r1 = add_all([1, 2, 3])
shadow = 7
own = (n) => {
  out = []
  for i in range(n) {
    shadow = i
    out.append(shadow)
  }
  out
}
r2 = own(4)
deep = (n) => {
  acc = n
  i = 0
  while i < 2 {
    if n > 0 { acc = acc + deep(n - 1) }
    acc = acc + 1
    i = i + 1
  }
  acc
}
r3 = deep(3)
turns = () => {
  seen = []
  for i in range(3) {
    fresh = i * 10
    seen.append(fresh)
  }
  seen
}
[r1, total, r2, shadow, r3, turns()]
# expect: [6, 6, [0, 1, 2, 3], 7, 41, [0, 10, 20]]
