# Powers and shifts of integers stay integers: exact where the result is
# small however large the exponent or count, and an OverflowError (which
# reaches a program as a RuntimeError), never an abort or a float, where the
# result could not be held.
exact = [
  1 ** (2 ** 40), (-1) ** (2 ** 40 + 1), (-1) ** (2 ** 100), 0 ** (2 ** 40), 1 ** (2 ** 100),
  0 << (2 ** 40), -5 >> (2 ** 40), 5 >> (2 ** 100), (2 ** 70) >> 3, (-3) ** 41, 2 ** -1,
]
fails = (f) => {
  try {
    f()
    "no error"
  } except {
    e: ValueError => { f"ValueError: {e}" }
    e: RuntimeError => { f"RuntimeError: {e}" }
  }
}
errors = [
  fails(() => { (2 ** 100) ** (2 ** 31) }),
  fails(() => { 10 ** (10 ** 10) }),
  fails(() => { 1 << (2 ** 40) }),
  fails(() => { 3 << (2 ** 100) }),
  fails(() => { 1 << -1 }),
]
[exact, errors]
# expect: [[1, -1, 1, 0, 1, 0, -1, 0, 147573952589676412928, -36472996377170786403, 0.5], ['RuntimeError: OverflowError: too many digits in integer', 'RuntimeError: OverflowError: too many digits in integer', 'RuntimeError: OverflowError: too many digits in integer', 'RuntimeError: OverflowError: too many digits in integer', 'ValueError: negative shift count']]
