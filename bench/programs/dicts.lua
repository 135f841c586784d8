local function main()
  local words = {}
  for i = 0, 5002 do
    words[i + 1] = "w" .. (i * 7919 % 5003)
  end
  local counts = {}
  for _ = 1, 2400 do
    for k = 1, #words do
      local w = words[k]
      counts[w] = (counts[w] or 0) + 1
    end
    for i = 0, 5002, 3 do
      local w = words[i + 1]
      counts[w] = counts[w] - 1
    end
  end
  local n, checksum = 0, 0
  for w, c in pairs(counts) do
    n = n + 1
    checksum = (checksum + c * c + #w) % 1000003
  end
  print(string.format("%d %d", n, checksum))
end

main()
