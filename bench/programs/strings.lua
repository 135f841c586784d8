local function main()
  local total = 0
  for round = 0, 199 do
    local parts = {}
    for i = 0, 19999 do
      parts[i + 1] = "k" .. (i * 7 % 1000) .. ":" .. round
    end
    local text = table.concat(parts, ",")
    total = total + #text
    local word = tostring(round * 31 % 997)
    parts[#parts + 1] = word .. "!" .. word
    total = total + #parts[#parts]
  end
  print(string.format("%d", total))
end

main()
