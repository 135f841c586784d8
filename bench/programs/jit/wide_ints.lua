local function main()
  local total = 0
  for i = 0, 90000000 - 1 do
    total = total + i * i % 7
  end
  print(string.format("%d", total))
end

main()
