# `!=` on a struct whose type defines op == alone runs the method in a frame
# of the running VM and takes the negated truth of whatever it returns: a
# bool, a list, None, a struct; from a loop, from inside a method, through
# a method that ends in a tail call, with the right operand's method when
# the left has none.
struct V {
  x
  op ==(self, o) => { if o == None { return None }
 if self.x < 0 { return [] }
 if self.x > 100 { return [self.x] }
 self.x == o.x }
  differs(self, o) => { self != o }
}
struct T {
  n
  op ==(self, o) => { same(self.n, o) }
}
struct W {
  x
  op ==(self, o) => { self.x == o }
}
same = (n, o) => { if n == 0 { return o.n == 0 }
 same(n - 1, o) }
count = 0
for i in range(300) { if V(i % 3) != V(1) { count = count + 1 } }
[V(1) != V(2), V(1) != V(1), V(-1) != V(5), V(200) != V(5), V(1) != None,
 V(1).differs(V(2)), V(3).differs(V(3)), T(50) != T(0), T(0) != T(0),
 5 != W(5), 6 != W(5), count]
# expect: [True, False, True, False, True, True, False, False, False, False, True, 200]
