-- DNA sequence generation: a repeated fixed sequence, then two sequences of
-- letters drawn from weighted tables with a linear-congruential random
-- number generator and a cumulative probability table, in lines of 60.

local ALU = "GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCA" ..
            "CCTGAGGTCAGGAGTTCGAGACCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAAT" ..
            "ACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTACTCGGGAGGCTGAGGCA" ..
            "GGAGAATCGCTTGAACCCGGGAGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCC" ..
            "AGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA"

local function cumulative(pairs)
  local chars, probs = {}, {}
  local acc = 0.0
  for i = 1, #pairs do
    acc = acc + pairs[i][2]
    chars[i] = pairs[i][1]
    probs[i] = acc
  end
  return { chars, probs }
end

local function count(s, c)
  return select(2, s:gsub(c, ""))
end

local function tally(line, stats)
  stats[1] = stats[1] + 1
  stats[2] = stats[2] + count(line, "c") + count(line, "g") + count(line, "G")
end

local function repeat_fasta(src, n, stats)
  local width = 60
  local pos = 0
  local size = #src
  while n > 0 do
    local m = math.min(n, width)
    local piece = ""
    while #piece < m do
      local take = math.min(m - #piece, size - pos)
      piece = piece .. src:sub(pos + 1, pos + take)
      pos = pos + take
      if pos == size then pos = 0 end
    end
    tally(piece, stats)
    n = n - m
  end
end

local function random_fasta(tab, n, seed, stats)
  local chars, probs = tab[1], tab[2]
  local last = seed
  local count = #chars
  while n > 0 do
    local m = math.min(n, 60)
    local line = {}
    for j = 1, m do
      last = (last * 3877 + 29573) % 139968
      local r = last / 139968
      local i = 1
      while i < count and probs[i] < r do i = i + 1 end
      line[j] = chars[i]
    end
    tally(table.concat(line), stats)
    n = n - m
  end
  return last
end

local function main()
  local n = 400000
  local iub = cumulative({ { "a", 0.27 }, { "c", 0.12 }, { "g", 0.12 }, { "t", 0.27 },
                           { "B", 0.02 }, { "D", 0.02 }, { "H", 0.02 }, { "K", 0.02 },
                           { "M", 0.02 }, { "N", 0.02 }, { "R", 0.02 }, { "S", 0.02 },
                           { "V", 0.02 }, { "W", 0.02 }, { "Y", 0.02 } })
  local homo = cumulative({ { "a", 0.3029549426680 }, { "c", 0.1979883004921 },
                            { "g", 0.1975473066391 }, { "t", 0.3015094502008 } })
  local stats = { 0, 0 }
  repeat_fasta(ALU, 2 * n, stats)
  local seed = random_fasta(iub, 3 * n, 42, stats)
  seed = random_fasta(homo, 5 * n, seed, stats)
  print(string.format("%d %d %d", stats[1], stats[2], seed))
end

main()
