# A typed callable parameter checks the arity of the function it is given,
# also when the function arrives through another call.
f = (g: (int) -> int) => { 1 }
id = (x) => { x }
h = (a, b, c) => { a }
f(id(h))
# expect error: TypeError: typed parameter expects a callable taking 1 argument(s) but the function requires 3
