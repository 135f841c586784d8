def main():
    total = 0
    for round_ in range(200):
        parts = []
        for i in range(20000):
            parts.append(f"k{i * 7 % 1000}:{round_}")
        text = ",".join(parts)
        total += len(text)
        word = str(round_ * 31 % 997)
        parts.append(word + "!" + word)
        total += len(parts[-1])
    print(total)


main()
