# A compiled loop tests the function a name holds by its word, and the
# function table hands the indexes of functions nothing reaches to the next
# ones made: the functions a loop was compiled for keep their indexes, so
# that a later function bound to the name is never taken for the earlier one.
run = () => {
  t = 0
  for i in range(40) { t = t + f(i) }
  t
}
results = []
for round in range(30) {
  f = (x) => { x * 2 + 1 }
  if round % 2 == 1 { f = (x) => { x * 3 } }
  results.append(run())
  f = None
  for j in range(300) { g = (x) => { x + j } }
}
results
# expect: [1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340, 1600, 2340]
