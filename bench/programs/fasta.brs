# DNA sequence generation: a repeated fixed sequence, then two sequences of
# letters drawn from weighted tables with a linear-congruential random
# number generator and a cumulative probability table, in lines of 60.

ALU = "GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCA" +
    "CCTGAGGTCAGGAGTTCGAGACCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAAT" +
    "ACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTACTCGGGAGGCTGAGGCA" +
    "GGAGAATCGCTTGAACCCGGGAGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCC" +
    "AGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA"

cumulative = (pairs) => {
    chars = []
    probs = []
    acc = 0.0
    for c, p in pairs {
        acc = acc + p
        chars.append(c)
        probs.append(acc)
    }
    [chars, probs]
}

tally = (line, stats) => {
    stats[0] = stats[0] + 1
    stats[1] = stats[1] + line.count("c") + line.count("g") + line.count("G")
}

repeat_fasta = (src, n, stats) => {
    width = 60
    pos = 0
    size = len(src)
    while n > 0 {
        m = min(n, width)
        piece = ""
        while len(piece) < m {
            take = min(m - len(piece), size - pos)
            piece = piece + src[pos:pos + take]
            pos = pos + take
            if pos == size { pos = 0 }
        }
        tally(piece, stats)
        n = n - m
    }
}

random_fasta = (table, n, seed, stats) => {
    chars = table[0]
    probs = table[1]
    last = seed
    count = len(chars)
    while n > 0 {
        m = min(n, 60)
        line = []
        for _ in range(m) {
            last = (last * 3877 + 29573) % 139968
            r = last / 139968
            i = 0
            while i < count - 1 and probs[i] < r { i = i + 1 }
            line.append(chars[i])
        }
        tally("".join(line), stats)
        n = n - m
    }
    last
}

main = () => {
    n = 400000
    iub = cumulative([["a", 0.27], ["c", 0.12], ["g", 0.12], ["t", 0.27], ["B", 0.02], ["D", 0.02], ["H", 0.02],
            ["K", 0.02], ["M", 0.02], ["N", 0.02], ["R", 0.02], ["S", 0.02], ["V", 0.02], ["W", 0.02], ["Y", 0.02]])
    homo = cumulative([["a", 0.3029549426680], ["c", 0.1979883004921], ["g", 0.1975473066391], ["t", 0.3015094502008]])
    stats = [0, 0]
    repeat_fasta(ALU, 2 * n, stats)
    seed = random_fasta(iub, 3 * n, 42, stats)
    seed = random_fasta(homo, 5 * n, seed, stats)
    print(stats[0], stats[1], seed)
}

main()
