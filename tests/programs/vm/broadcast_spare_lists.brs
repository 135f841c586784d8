# A broadcast stored into a local may write its results into the list that
# the store drops, when nothing else holds that list or its ints: every
# other holder keeps what it saw (another name, a list that contains it, a
# shared int), a store that fails keeps the old list whole, the target
# may be the old list itself, and the spare may hold what no result can use
# (a string, a bool, ints past one digit or shared by others).
run = () => {
  xs = [*range(-300, 300)]
  seen = []
  ys = xs.[* 3]
  alias = ys
  ys = xs.[+ 1000]
  seen.append([alias[0], alias[-1], ys[0], ys[-1]])
  ys = xs.[+ 2000]
  seen.append([ys[0], ys[-1]])
  shared = ys[5]
  holder = [ys]
  ys = xs.[- 7]
  seen.append([shared, holder[0][0], ys[0], ys[5]])
  ys = ys.[* 1000000]
  ys = ys.[+ 1]
  seen.append([ys[0], ys[299], ys[300], ys[-1]])
  try { ys = [*xs, "a"].[+ 1] } except { e: Exception => { seen.append("type") } }
  seen.append([len(ys), ys[0], ys[-1]])
  try { ys = xs.[// 0] } except { e: Exception => { seen.append("zero") } }
  seen.append(ys[-1])
  ys = [*xs, 4611686018427387904].[* 4]
  seen.append([len(ys), ys[0], ys[-1]])
  ws = ["a", True, *range(598)]
  ws = xs.[+ 1]
  seen.append([ws[0], ws[1], ws[-1]])
  big = [*range(1073741824, 1073742424)]
  big = xs.[* 5]
  seen.append([big[0], big[-1]])
  big = xs.[+ 1073741824]
  seen.append([big[0], big[-1]])
  total = 0
  for r in range(4) {
    a = xs.[* 3]
    b = a.[+ r]
    c = b.[% 7]
    total = total + sum(c) + b[0] + a[-1]
  }
  seen.append(total)
  seen
}
run()
# expect: [[-900, 897, 700, 1299], [1700, 2299], [1705, 1700, -307, -302], [-306999999, -7999999, -6999999, 292000001], "type", [600, -306999999, 292000001], "zero", 292000001, [601, -1200, 18446744073709551616], [-299, -298, 300], [-1500, 1495], [1073741524, 1073742123], 7197]
