# A JSON-style serialiser and walker of nested records: nested dicts and
# lists, a type test per value, keys in sorted order, strings escaped with
# replace, floats with two decimals.

escape = (s) => { s.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") }

dump = (v, out) => {
    t = typeof(v)
    if t == "dict" {
        out.append("{")
        first = True
        for k in sorted(v) {
            if not first { out.append(",") }
            first = False
            out.append(f"\"{escape(k)}\":")
            dump(v[k], out)
        }
        out.append("}")
    } elif t == "list" {
        out.append("[")
        first = True
        for x in v {
            if not first { out.append(",") }
            first = False
            dump(x, out)
        }
        out.append("]")
    } elif t == "string" {
        out.append("\"" + escape(v) + "\"")
    } elif t == "float" {
        out.append(f"{v:.2f}")
    } elif t == "int" {
        out.append(str(v))
    } elif t == "bool" {
        out.append(if v { "true" } else { "false" })
    } else {
        out.append("null")
    }
}

walk = (v) => {
    t = typeof(v)
    if t == "dict" {
        total = len(v)
        for k in v { total = total + walk(v[k]) }
        return total
    }
    if t == "list" {
        total = 1
        for x in v { total = total + walk(x) }
        return total
    }
    if t == "string" { return len(v) }
    if t == "int" { return v % 1000 }
    if t == "float" { return int(v) % 1000 }
    if t == "bool" { return 1 }
    0
}

make_record = (i) => {
    record = {"id": i, "name": f"user \"{i % 97}\"\\{i % 13}\n", "score": i * 0.37 + 0.005, "active": i % 3 == 0,
        "tags": [f"t{i % 7}", f"t{i % 11}", f"q\"{i % 5}"],
        "address": {"street": f"{i % 50} Main St", "zip": i % 90000 + 10000,
            "geo": [i * 0.01 + 0.003, i * 0.02 + 0.001]},
        "parent": None, "scores": [i % 10, i % 7 * 1.5 + 0.125, i % 4 == 1]}
    record
}

main = () => {
    records = []
    for i in range(400) { records.append(make_record(i)) }
    total = 0
    quotes = 0
    for _ in range(120) {
        out = []
        dump(records, out)
        text = "".join(out)
        total = total + len(text)
        quotes = quotes + text.count("\"")
        total = total + walk(records)
    }
    print(total, quotes)
}

main()
