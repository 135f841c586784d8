# A `for` loop over a list whose items are numbers, None or bools gives the
# loop's name each item's own value (the item read where it lies, the slot's
# old handle released): ints past the shared ones, wide and big ints, floats,
# None and bools, between strs and lists, in a function and at the top level.
items = [1, 300, -70000, 1073741824, 2 ** 70, 2.5, None, True, False, "s", [1], 12345]
walk = (xs) => {
  out = []
  total = 0
  for x in xs {
    out.append(typeof(x))
    if typeof(x) == "int" { total = total + x }
  }
  [out, total]
}
top = []
for x in items { top.append(x) }
[walk(items), top == items, x]
# expect: [[['int', 'int', 'int', 'int', 'int', 'float', 'nil', 'bool', 'bool', 'string', 'list', 'int'], 1180591620718484987894], True, 12345]
