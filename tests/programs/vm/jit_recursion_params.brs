# A recursion whose base case returns a parameter that the recorded call's
# way never read: the compiled code cannot know that parameter's type, so it
# leaves that base case to the interpreter, and a float there comes back as
# the float it is, from a compiled loop's call too.
pick = (n, x) => {
  if n < 1 { return x }
  pick(n - 1, x) + 1
}
skip = (n, x) => {
  if n < 1 { return x }
  skip(n - 1, 0) + 1
}
ints = []
for i in range(12) { ints.append([pick(i % 4, 7), skip(i % 4, 7)]) }
floats = 0.0
for i in range(200) { floats = floats + skip(i % 3, 0.5) + pick(i % 2, 0.25) }
[ints, floats, skip(0, 2.5), skip(2, 2.5), pick(0, 1.5)]
# expect: [[[7, 7], [8, 1], [9, 2], [10, 3], [7, 7], [8, 1], [9, 2], [10, 3], [7, 7], [8, 1], [9, 2], [10, 3]], 382.5, 2.5, 2, 1.5]
