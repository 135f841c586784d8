# Types: a struct type given for a typed callable parameter is checked by its
# constructor: the fields without a default at least, all its fields at most.
struct Pair { x; y }
struct Point { x; y; z = 0 }
struct Triple { x; y; z }
g = (f: (int, int) -> any) => { f(1, 2) }
ok = [g(Pair).y, g(Point).z]
g(Triple)
# expect error: TypeError: typed parameter expects a callable taking 2 argument(s) but the constructor requires 3
