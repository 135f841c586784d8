-- Word frequencies: lines of text made from a vocabulary by a
-- linear-congruential random number generator, lowered, split into words
-- and stripped of punctuation, counted in a table, the most frequent first.

local function make_lines(count)
  local syllables = { "ka", "lo", "mi", "ren", "sa", "to", "vu", "ne", "di", "gor", "pha", "ix" }
  local vocab = {}
  for i = 0, 599 do
    local w = syllables[i % 12 + 1] .. syllables[i * 7 % 11 + 1] .. syllables[i * 5 % 9 + 1]
    if i % 4 == 0 then w = w .. syllables[i % 5 + 1] end
    vocab[i + 1] = w
  end
  local marks = { "", "", "", ",", ".", ";" }
  local lines = {}
  local seed = 7
  for n = 1, count do
    local words = {}
    for j = 0, 11 do
      seed = (seed * 75 + 74) % 65537
      local w = vocab[math.floor(seed % 600 * (math.floor(seed / 3) % 4 + 1) / 4) + 1]
      if j == 0 then w = w:sub(1, 1):upper() .. w:sub(2) end
      words[j + 1] = w .. marks[math.floor(seed / 7) % 6 + 1]
    end
    lines[n] = table.concat(words, " ")
  end
  return lines
end

local function count_words(lines, counts)
  local total = 0
  for i = 1, #lines do
    for w in lines[i]:lower():gmatch("%S+") do
      w = w:gsub("[%.,;]+$", "")
      counts[w] = (counts[w] or 0) + 1
      total = total + 1
    end
  end
  return total
end

local function main()
  local lines = make_lines(20000)
  local counts = {}
  local total = 0
  for _ = 1, 7 do total = total + count_words(lines, counts) end
  local ranked = {}
  for w, c in pairs(counts) do ranked[#ranked + 1] = { w, c } end
  table.sort(ranked, function(a, b)
    if a[2] ~= b[2] then return a[2] > b[2] end
    return a[1] < b[1]
  end)
  local top = {}
  for i = 1, 3 do top[i] = ranked[i][1] .. ":" .. string.format("%d", ranked[i][2]) end
  print(string.format("%d %d %s", #ranked, total, table.concat(top, " ")))
end

main()
