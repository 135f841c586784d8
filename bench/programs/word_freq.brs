# Word frequencies: lines of text made from a vocabulary by a
# linear-congruential random number generator, lowered, split into words
# and stripped of punctuation, counted in a dict, the most frequent first.

make_lines = (count) => {
    syllables = ["ka", "lo", "mi", "ren", "sa", "to", "vu", "ne", "di", "gor", "pha", "ix"]
    vocab = []
    for i in range(600) {
        w = syllables[i % 12] + syllables[i * 7 % 11] + syllables[i * 5 % 9]
        if i % 4 == 0 { w = w + syllables[i % 5] }
        vocab.append(w)
    }
    marks = ["", "", "", ",", ".", ";"]
    lines = []
    seed = 7
    for _ in range(count) {
        words = []
        for j in range(12) {
            seed = (seed * 75 + 74) % 65537
            w = vocab[seed % 600 * (seed // 3 % 4 + 1) // 4]
            if j == 0 { w = w.capitalize() }
            words.append(w + marks[seed // 7 % 6])
        }
        lines.append(" ".join(words))
    }
    lines
}

count_words = (lines, counts) => {
    total = 0
    for line in lines {
        for w in line.lower().split() {
            w = w.strip(".,;")
            counts[w] = counts.get(w, 0) + 1
            total = total + 1
        }
    }
    total
}

main = () => {
    lines = make_lines(20000)
    counts = dict()
    total = 0
    for _ in range(7) {
        total = total + count_words(lines, counts)
    }
    ranked = sorted(counts.items(), key=(p) => { tuple(-p[1], p[0]) })
    top = []
    for p in ranked[0:3] { top.append(f"{p[0]}:{p[1]}") }
    print(len(counts), total, " ".join(top))
}

main()
