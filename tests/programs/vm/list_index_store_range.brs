# A store past the end of a list fails as Python's list does.
xs = [1, 2]
xs[-3] = 0
# expect error: IndexError: list assignment index out of range
