# Functions defined one after another see the ones defined after them: by
# name in a body, a nested function, a default or a write. A function keeps
# the definition it was given when the name is later rebound to a value that
# is no function literal, and a name one never mentions changes nothing.
even = (n) => { if n == 0 { True } else { odd(n - 1) } }
outer = () => { () => { later() } }
setter = () => { seen = later; later = 7; seen }
quiet = () => { 1 }
odd = (n) => { if n == 0 { False } else { even(n - 1) } }
later = () => { "first" }
early = later
later = () => { "second" }
a = [even(10), odd(7), outer()(), quiet(), early()]
later = 5
b = [outer()(), setter()(), later]
a + b
# expect: [True, True, 'second', 1, 'first', 'second', 'second', 7]
