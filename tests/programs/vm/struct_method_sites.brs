# One call site calls a method by name on instances of several types in
# turn: each type's own method runs, a field of that name holding a function
# comes before any method, and a type declared again under the same name
# runs its new method.
struct A {
  v: int
  get(self) => { self.v }
}
struct B {
  v: int
  get(self) => { self.v * 2 }
}
struct C {
  get
}
call_get = (o) => { o.get() }
out = []
for i in range(3) {
  out.append(call_get(A(i)))
  out.append(call_get(A(i + 10)))
  out.append(call_get(B(i)))
  out.append(call_get(C(() => { 100 + i })))
}
struct A {
  v: int
  get(self) => { -self.v }
}
out.append(call_get(A(5)))
out.append(call_get(A(6)))
out
# expect: [0, 10, 0, 100, 1, 11, 2, 101, 2, 12, 4, 102, -5, -6]
