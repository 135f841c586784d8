# Functions whose operand stack holds more than 32 values, entered by the
# hot call and by the hot tail call, whose frames make the room on entry;
# recursion deeper than the frames kept spare, twice over the same frames,
# and the tall function again on frames the recursion left.
wide = (x) => { [x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 7, x + 8, x + 9, x + 10, x + 11, x + 12, x + 13, x + 14, x + 15, x + 16, x + 17, x + 18, x + 19, x + 20, x + 21, x + 22, x + 23, x + 24, x + 25, x + 26, x + 27, x + 28, x + 29, x + 30, x + 31, x + 32, x + 33, x + 34, x + 35, x + 36, x + 37, x + 38, x + 39] }
via = (x) => { wide(x + 1) }
depth = (n) => {
  if n == 0 { return 0 }
  1 + depth(n - 1)
}
total = (f) => {
  t = 0
  for i in range(50) { t = t + sum(f(i)) }
  t
}
[total(wide), total(via), depth(500), depth(700), sum(wide(1)), len(via(2))]
# expect: [88000, 90000, 500, 700, 820, 40]
