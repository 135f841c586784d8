# A broadcast over a list whose first item is a float reads the whole list
# as floats: its ints and bools count as floats, in the results of
# arithmetic and of filters alike (a long list too, past the vector steps);
# an int that a float does not hold exactly leaves the list to the general
# road.
long = [0.5] * 20 + [True, 3]
[[1.5, True, 2].[+ 1], [1.5, 2].[if > 1], [0.5, False, 7].[if >= 0], [2.5, 1].[// 2],
 long.[* 2][19:], long.[if > 0.75], [1.5, 2 ** 80].[- 1], [1.5, 2 ** 2000].[+ 0][1] == 2 ** 2000, [1, 2.5].[+ 1]]
# expect: [[2.5, 2.0, 3.0], [1.5, 2.0], [0.5, 0.0, 7.0], [1.0, 0.0], [1.0, 2.0, 6.0], [1.0, 3.0], [0.5, 1208925819614629174706175], True, [2, 3.5]]
