def main():
    xs = list(range(200000))
    total = 0
    for r in range(60):
        ys = [x * 3 for x in xs]
        zs = [y + r for y in ys]
        ws = [z % 7 for z in zs]
        kept = [w for w in ws if w > 3]
        total += sum(kept) + len(kept)
    print(total)


main()
