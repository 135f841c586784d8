# an integer loop at the top level whose products pass 47 bits (i * i from i = 2^23 on)
total = 0
for i in range(90000000) {
    total = total + i * i % 7
}
print(total)
