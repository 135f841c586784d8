# f-string parts: ints (the extremes of the immediate range too), ASCII,
# Latin-1 and wider text, conversions and specs, the empty string, and one
# handle given twice beside the last handle of a text made for the part.
n = -42
s = "straße"
w = "日本"
b = (1 == 1)
parts = []
for i in range(3) { parts.append(f"k{i * 7 % 5}:{n}") }
[f"{n}", f"<{s}>", f"{w}{s}", f"{b}", f"{s!r}", f"{n:5}", f"{1.5}", "".join(parts), f"", f"{140737488355327}", f"{-140737488355328}", f"{s}{s}{s + "!"}"]
# expect: ['-42', '<straße>', '日本straße', 'True', "'straße'", '  -42', '1.5', 'k0:-42k2:-42k4:-42', '', '140737488355327', '-140737488355328', 'straßestraßestraße!']
