# An integer too large for a float field is refused, and the refused value
# is released exactly once.
struct P {
  a: float
  b: int
}
make = (a, b) => { P(a, b) }
make(10 ** 400, 1)
# expect error: TypeError: field 'a' of 'P' expects 'float' but got 'int'
