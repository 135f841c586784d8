def main():
    total = 0
    for i in range(90000000):
        total = total + i * i % 7
    print(total)


main()
