# dict.get with a key Python cannot hash fails as the method does.
d = dict()
d["a"] = 1
d.get([1], 0)
# expect error: TypeError: unhashable type: 'list'
