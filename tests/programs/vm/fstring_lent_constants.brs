# The text pieces of an f-string that the BuildString reads from the code:
# many turns and two functions over the same constants leave them whole;
# beside them, wider text, a formatted constant, an empty piece and a
# receiver that is no list take the general roads, with the same text.
struct Box {
  items
  append(self, s) => { self.items.append(s) }
}
w = "日"
fill = (xs, n) => {
  for i in range(n) {
    xs.append(f"<{i}:{i % 3}>")
    xs.append(f"{w}[{i}]")
    xs.append(f"{"q"}{i}|")
    xs.append(f"{i}{""}-")
  }
  xs
}
again = (n) => { f"<{n}:{n}>" }
xs = fill([], 300)
box = fill(Box([]), 2)
[xs[0:4], xs[-4:], len(xs), again(7), box.items, f"<{"x"}:>"]
# expect: [['<0:0>', '日[0]', 'q0|', '0-'], ['<299:2>', '日[299]', 'q299|', '299-'], 1200, '<7:7>', ['<0:0>', '日[0]', 'q0|', '0-', '<1:1>', '日[1]', 'q1|', '1-'], '<x:>']
