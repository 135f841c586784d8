# String operations, slices and f-string interpolation with a format spec.
name = "brisel"
n = 3
[f"{name}-{n * 2}", f"{3.14159:.2f}", name.upper(), len(name), name[1:4], "ab" * 3, "x" + "y", "ri" in name]
# expect: ['brisel-6', '3.14', 'BRISEL', 6, 'ris', 'ababab', 'xy', True]
