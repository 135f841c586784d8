# Methods of builtin strs, lists, dicts, tuples and sets called at one site
# on receivers of several types in turn, names one type lacks, bad
# arguments: each call answers as the method itself does (a missing method
# is a RuntimeError on the VM and an AttributeError on the tree-walker).
count_of = (x, v) => { x.count(v) }
index_of = (x, v) => { x.index(v) }
upper_of = (x) => { x.upper() }
tried = (f) => {
  try { f() } except {
    e: TypeError => { "TypeError" }
    e: ValueError => { "ValueError" }
    e: AttributeError => { "missing" }
    e: RuntimeError => { "missing" }
  }
}
counts = [count_of("banana", "a"), count_of([1, 2, 1], 1), count_of(tuple(1, 1, 3), 1), count_of("aaa", "")]
indexes = [index_of("banana", "n"), index_of([4, 5, 6], 6), index_of(tuple(7, 8), 8)]
d = {"b": 2, "a": 1}
s = set(3, 1)
calls = [upper_of("mixed Case"), "a,b,,c".split(","), " pad ".strip(), "-".join(["x", "y"]), sorted(d.keys()),
         sorted(d.items()), d.pop("b"), d, s.union([2]) == set(1, 2, 3), [3, 1, 2].copy(), "abc".startswith("ab")]
errors = [tried(() => { index_of([1], 9) }), tried(() => { [1].count() }), tried(() => { upper_of([1]) }),
          tried(() => { "x".join([1]) }), tried(() => { index_of("abc", 1) })]
[counts, indexes, calls, errors]
# expect: [[3, 2, 2, 4], [2, 2, 1], ['MIXED CASE', ['a', 'b', '', 'c'], 'pad', 'x-y', ['a', 'b'], [('a', 1), ('b', 2)], 2, {'a': 1}, True, [3, 1, 2], True], ['ValueError', 'TypeError', 'missing', 'TypeError', 'TypeError']]
