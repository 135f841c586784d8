# The subtraction of a call's argument fails as it does anywhere.
dec = (n) => { n }
probe = (n) => { dec(n - 1) }
probe("a")
# expect error: TypeError: unsupported operand type(s) for -: 'str' and 'int'
