# A data pipeline: imports, collections, broadcasts, ND forms, with and try.
import("math")
import("..helpers")
json = import("json")

@memoize
@trace
fib = (n: int): int => {
  if n < 2 { return n }
  fib(n - 1) + fib(n - 2)
}

numbers = [1, 2, 3, *extra, 4]
pairs = dict(zip(keys, values), scale=2, **overrides)
lookup = {"a": 1, "b": {"nested": [1, 2]}, **defaults}
unique = set(*numbers, 0)
coords = tuple(1.5, -2.5, 3e2)
config = dict(("host", "localhost"), port=8080)

doubled = numbers.[* 2]
positives = numbers.[if > 0]
flags = numbers.[not]
lengths = words.[len]
grid = matrix.[.[+ 1]]
deep = cubes.[.[.[abs]]]
squares = numbers.[(x) => { x * x }]
trees = roots.[~~ expand]

total = ~~(seed, (acc, x) => { acc + x })
mapped = ~>(numbers, fib)
each = ~> fib
nothing = ~[]

with f = open("data.txt"), log = open("log.txt", mode="w") {
  for line in f.readlines() {
    log.write(f"{line=}")
  }
}

try {
  result = json.loads(text) ?? {}
} except {
  err: ValueError | KeyError => { raise RuntimeError(f"bad input: {err!s:>20}") }
  _ => { raise }
} finally {
  cleanup()
}

first, *rest = numbers
(a, (b, c)) = nested
table[row, col] = value
obj.settings.depth = 3
matrix[1:, ::2] = zeros
blob = b"\x00\x01" + B'''raw'''
