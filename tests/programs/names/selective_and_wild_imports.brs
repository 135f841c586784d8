# Selective imports bind the names they select (an alias with ':'), and a
# wild import binds the module's public names, in the running program.
import("math", "sqrt", "pi:PI")
import("math", wild=True)
[sqrt(16.0), PI == pi, floor(2.5)]
# expect: [4.0, True, 2]
