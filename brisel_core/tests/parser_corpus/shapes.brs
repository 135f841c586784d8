# Shapes: traits, structs, unions, enums and matching over them.
pragma("tco", True)
pragma(Mode.strict, 2)

trait Area {
  unit: str = "m"
  @abstract area(self): float
  describe(self) => { f"{self.area():.2f} {self.unit}" }
}

struct Point implements(Area) {
  x: float
  y: float = 0.0
  area(self) => { 0.0 }
  op +(self, other: Point): Point => { Point(self.x + other.x, self.y + other.y) }
  op -(self) => { Point(-self.x, -self.y) }
  op ==(self, other) => { self.x == other.x and self.y == other.y }
  op not in(self, xs) => { not xs.[== self].any() }
  @static origin() => { Point(0.0) }
}

struct Point3 extends(Point) implements(Area) {
  z = 0.0
}

enum Color { Red; Green; Blue }

union Shape[T] {
  Circle(r: float)
  Rect(w: float, h: float)
  Poly(points: list[Point])
  Empty
  area(self): float => {
    match self {
      Shape.Circle{r} => { 3.14159 * r ** 2 }
      Shape.Rect{w, h} if w > 0 and h > 0 => { w * h }
      Shape.Poly{points} => { 0.0 }
      _ => { 0.0 }
    }
  }
}

paint = (shape, color: Color = Color.Red) => {
  match color {
    Color.Red | Color.Green => { "warm" }
    Color.Blue => { "cool" }
  }
}

classify = (v) => {
  match v {
    0 | 1 => { "small" }
    (a, *rest, _) => { f"tuple starting {a!r}" }
    "text" => { "a string" }
    None => { "nothing" }
    n if n < 0 => { "negative" }
    other => { other }
  }
}
