# A recursion through a Python builtin (map calls the function value, whose
# call maps again) nests whole runs on the native stack; past what that
# stack holds the innermost call fails with an error the program catches,
# instead of overflowing the stack.
f = (n) => { if n == 0 { 0 } else { 1 + sum(map(f, [n - 1])) } }
deep = (n) => { try { f(n) } except { e: RuntimeError => { "stopped" } } }
[deep(20), deep(10 ** 6)]
# expect: [20, "stopped"]
