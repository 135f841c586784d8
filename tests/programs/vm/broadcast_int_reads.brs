# Ints read by the broadcast's fast path around the one-digit bound (2**30)
# and past 64 bits, of both signs: the results of a sum, of a product that
# overflows 64 bits for some (the general path's) and of a filter.
b = 1 << 30
xs = [0 - b - 1, 0 - b, 1 - b, -1, 0, 1, b - 1, b, b + 1, (1 << 62) - 1, 0 - (1 << 62)]
[xs.[+ 1], xs.[* 3], xs.[if > -1]]
# expect: [[-1073741824, -1073741823, -1073741822, 0, 1, 2, 1073741824, 1073741825, 1073741826, 4611686018427387904, -4611686018427387903], [-3221225475, -3221225472, -3221225469, -3, 0, 3, 3221225469, 3221225472, 3221225475, 13835058055282163709, -13835058055282163712], [0, 1, 1073741823, 1073741824, 1073741825, 4611686018427387903]]
