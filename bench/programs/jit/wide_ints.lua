local function main()
  local total = 0
  for i = 0, 10000000 - 1 do
    total = total + i * i % 7
  end
  print(string.format("%d", total))
end

main()
