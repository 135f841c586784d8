# Records as dicts built by keyword: string-key reads, a dict of totals
# updated through get, its keys in sorted order and item loops.

make_records = (n, shift) => {
    records = []
    for i in range(n) {
        j = i + shift
        records.append(dict(id=j, name=f"item{j % 300}", group=f"g{j % 17}", price=j % 97 * 1.25,
                tags=[f"t{j % 5}", f"t{j % 3}"]))
    }
    records
}

summarise = (records) => {
    totals = dict()
    for r in records {
        g = r["group"]
        totals[g] = totals.get(g, 0) + r["id"] % 100 + len(r["tags"])
    }
    checksum = 0
    for k in sorted(totals) {
        checksum = (checksum * 31 + totals[k] + len(k)) % 1000003
    }
    for k, v in totals.items() {
        checksum = (checksum + v * len(k)) % 1000003
    }
    checksum
}

fields = (records) => {
    total = 0
    for r in records {
        for k, v in r.items() {
            if k == "price" {
                total = total + int(v)
            } elif k == "tags" {
                total = total + len(v)
            } else {
                total = total + len(k)
            }
        }
    }
    total
}

main = () => {
    checksum = 0
    for round_ in range(300) {
        records = make_records(1000, round_)
        checksum = (checksum + summarise(records) + fields(records)) % 1000003
    }
    print(checksum)
}

main()
