# A dict that gains a key inside a loop over its items fails as its
# iterator's own step fails, on the turn after the store.
grow = () => {
  d = dict(a=1, b=2)
  seen = []
  for k, v in d.items() {
    seen.append(k)
    if k == "a" { d["c"] = 3 }
  }
  seen
}
grow()
# expect error: RuntimeError: dictionary changed size during iteration
