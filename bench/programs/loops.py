def main():
    acc = 0
    for i in range(9000):
        for j in range(1000):
            acc = (acc + i * j + i % (j + 1)) % 1000003
    print(acc)


main()
