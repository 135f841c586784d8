# A typed field that fails after an earlier one was coerced (a big integer
# made a float): the error names the failing field and its value's type.
struct P {
  a: float
  b: int
}
make = (a, b) => { P(a, b) }
make(10 ** 20, "s")
# expect error: TypeError: field 'b' of 'P' expects 'int' but got 'str'
