# A loop over a dict's items whose body drops the key it is at and adds
# another (the size kept): the entry more than the iterator expects fails
# as its own step fails.
swap = () => {
  d = dict(a=1)
  n = 0
  for k, v in d.items() {
    n = n + v
    d.pop(k)
    d[f"{k}x"] = v + 1
  }
  n
}
swap()
# expect error: RuntimeError: dictionary keys changed during iteration
