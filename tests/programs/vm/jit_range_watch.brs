# The hot loop runs a for-range loop's head test in its step only while no
# for-range loop of the code needs the JIT's hook at its turns: a settled
# loop (its recording met a call the trace cannot make) beside a numeric
# loop seen later, an inner settled loop inside an outer numeric one, and a
# settled loop run again after the numeric one compiled.
parts = []
for i in range(300) { parts.append(str(i % 10)) }
total = 0
for i in range(3000) { total = total + i * 3 % 11 }
nested = 0
for i in range(200) {
  for j in range(5) { parts.append(str(j)) }
  nested = nested + i % 13
}
for i in range(300) { parts.append(str(i % 3)) }
[len(parts), total, nested, parts[1299], parts[299]]
# expect: [1600, 15000, 1180, '4', '9']
