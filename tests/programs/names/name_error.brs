# Reading an unbound name fails the run.
x = 1
y + x
# expect error: NameError: name 'y' is not defined
