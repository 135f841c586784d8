# Element-wise broadcasts: binary, unary and filters.
xs = [1, 2, 3, 4, 5]
[xs.[* 2], xs.[+ 10], xs.[if > 2], xs.[-], xs.[% 2]]
# expect: [[2, 4, 6, 8, 10], [11, 12, 13, 14, 15], [3, 4, 5], [-1, -2, -3, -4, -5], [1, 0, 1, 0, 1]]
