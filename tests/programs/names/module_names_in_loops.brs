# Module names stored again and again at the top level, while blocks add
# names of their own and take them away again, and functions read and
# write the module's names between the stores.
read_total = () => { total }
bump = () => { old = count; count = count + 10; old }
total = 0
count = 0
for i in range(6) {
  if i % 2 == 0 {
    extra = i * 100
    total = total + extra
  }
  last = i
  total = total + 1
  seen = bump()
  count = count + 1
}
[total, last, read_total(), count, seen]
# expect: [606, None, 606, 66, 55]
