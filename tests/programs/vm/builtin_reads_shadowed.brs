# Builtin names read again and again by code without a closure scope (the
# module's own loop) and by closures whose scopes lack them: a module name
# bound in the middle of the loop shadows the builtin at once, in both; a
# closure that binds the name after its first reads shadows it for itself
# alone; one closure's code run under two scopes, one holding the name.
xs = [1, 2, 3]
reads = () => { len(xs) }
out = []
for i in range(4) {
  out.append([len(xs), reads()])
  if i == 1 { len = (v) => { 10 } }
}
make = (own) => {
  if own { len = (v) => { 20 } }
  () => { [len(xs), str(1)] }
}
plain = make(False)
holding = make(True)
for i in range(2) { out.append([plain(), holding()]) }
str = (v) => { "s" }
out.append(plain())
out
# expect: [[3, 3], [3, 3], [10, 10], [10, 10], [[10, '1'], [20, '1']], [[10, '1'], [20, '1']], [10, 's']]
