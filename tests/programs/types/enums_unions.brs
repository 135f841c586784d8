# Enum variants matched by name; union variants built and destructured.
enum Color { Red; Green; Blue }
union Shape {
  Circle(r: int)
  Rect(w: int, h: int)
  Empty
}
area = (s) => {
  match s {
    Shape.Circle{r} => { 3 * r * r }
    Shape.Rect{w, h} => { w * h }
    _ => { 0 }
  }
}
name = (c) => {
  match c {
    Color.Red => { "red" }
    Color.Green => { "green" }
    _ => { "blue" }
  }
}
[area(Shape.Circle(2)), area(Shape.Rect(3, 4)), area(Shape.Empty), name(Color.Green), name(Color.Blue), Color.Red == Color.Red]
# expect: [12, 12, 0, 'green', 'blue', True]
