# A failure two Python callbacks deep (a key function calling sorted with
# another) reaches the program as one RuntimeError carrying the failure.
f = (n) => { 10 // n }
g = (x) => { sorted([1], key=(y) => { f(0) }) }
h = sorted([1], key=g)
# expect error: RuntimeError: ZeroDivisionError: integer division or modulo by zero
