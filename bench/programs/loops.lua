local function main()
  local acc = 0
  for i = 0, 8999 do
    for j = 0, 999 do
      acc = (acc + i * j + i % (j + 1)) % 1000003
    end
  end
  print(string.format("%d", acc))
end

main()
