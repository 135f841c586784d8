# A function's reads of globals stay right when a module-level block ends:
# the names it bound are erased, which moves later entries (the struct
# declared in the block, which stays) to other places.
f = () => { [a, P(7).x] }
a = 1
out = []
if True {
  t = 5
  struct P { x: int }
  out.append(f())
}
out.append(f())
a = 2
out.append(f())
out
# expect: [[1, 7], [1, 7], [2, 7]]
