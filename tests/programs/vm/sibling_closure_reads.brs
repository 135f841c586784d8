# Closures made by one maker, read in turn: those whose captured names are
# the same in the same order share what their reads learn, and the others
# (a local bound in one call and not in another, as many names but not the
# same ones) each read their own entries, and names a closure gains after its making (a later local function) are
# read as well.
maker = (which, v) => {
  if which == 0 { x = v }
  if which == 1 { y = v }
  if which == 2 {
    x = v
    y = v + 1
  }
  () => { [x, y] }
}
pair = (n) => {
  f = () => { g() + n }
  g = () => { n * 10 }
  f
}
x = "global x"
y = "global y"
fs = [maker(0, 1), maker(1, 2), maker(2, 3), maker(3, 0), maker(2, 5)]
gs = [pair(1), pair(2)]
out = []
for i in range(60) {
  round = []
  for f in fs { round.append(f()) }
  for g in gs { round.append(g()) }
  if i == 0 or i == 59 { out.append(round) }
}
out
# expect: [[[1, 'global y'], ['global x', 2], [3, 4], ['global x', 'global y'], [5, 6], 11, 22], [[1, 'global y'], ['global x', 2], [3, 4], ['global x', 'global y'], [5, 6], 11, 22]]
