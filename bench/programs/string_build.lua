-- Lua strings are immutable and `..` copies both sides, so a string grown
-- piece by piece is built the way Lua programs build one: the pieces in a
-- table, joined once.
local function build(n, pieces)
  local buf = {}
  local k = 0
  for i = 0, n - 1 do
    k = k + 1
    buf[k] = pieces[i % 5 + 1]
    if i % 64 == 63 then
      k = k + 1
      buf[k] = "\n"
    end
  end
  return table.concat(buf)
end

local function main()
  local pieces = {"alpha", "be", "gam", "d", "epsilon"}
  local total = 0
  for round = 0, 29 do
    local s = build(300000 + round, pieces)
    total = total + #s + #string.sub(s, round * 7 + 1, round * 7 + 3)
  end
  print(string.format("%d", total))
end

main()
