-- Lua sorts with a comparison, not a key: each item's key is made once by
-- a call of the key function (as a key sort does), and the pairs are
-- sorted by key, then by position, so that the order is the stable one.
local function numbers(n, seed)
  local xs = {}
  local x = seed
  for i = 1, n do
    x = x * 16807 % 2147483647
    xs[i] = x
  end
  return xs
end

local function sorted_by(xs, key)
  local n = #xs
  local keys, order = {}, {}
  for i = 1, n do
    keys[i] = key(xs[i])
    order[i] = i
  end
  table.sort(order, function(a, b)
    local ka, kb = keys[a], keys[b]
    if ka ~= kb then return ka < kb end
    return a < b
  end)
  local out = {}
  for i = 1, n do out[i] = xs[order[i]] end
  return out
end

local function main()
  local total = 0
  for round = 0, 2 do
    local xs = numbers(300000, round + 1)
    local ys = sorted_by(xs, function(v) return -v end)
    local zs = sorted_by(ys, function(v) return v % 1000003 end)
    total = (total + ys[1] + ys[#ys] + zs[1] + zs[math.floor(#zs / 2) + 1]) % 1000000007
  end
  print(string.format("%d", total))
end

main()
