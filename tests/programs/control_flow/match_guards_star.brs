# match with literal, tuple, star and guarded cases.
classify = (v) => {
  match v {
    0 => { "zero" }
    (a, b) if a == b => { "pair of equals" }
    (first, *rest) => { f"starts {first}, {len(rest)} more" }
    n if n < 0 => { "negative" }
    _ => { "other" }
  }
}
[classify(0), classify(tuple(2, 2)), classify(tuple(1, 2, 3)), classify(-5), classify(9)]
# expect: ['zero', 'pair of equals', 'starts 1, 2 more', 'negative', 'other']
