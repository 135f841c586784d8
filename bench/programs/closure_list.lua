-- 200,000 live closures at once: each closes over its turn's loop variable
-- and is held in a list, then a sample of them is called. Six rounds, each
-- list gone before the next is built.

local function sample(n, r)
  local fs = {}
  for i = 0, n - 1 do
    fs[#fs + 1] = function(x) return x + i end
  end
  local s = 0
  for j = 0, #fs - 1, 997 do
    s = s + fs[j + 1](r)
  end
  return s + #fs
end

local function main()
  local total = 0
  for r = 0, 5 do
    total = (total + sample(200000, r)) % 1000003
  end
  print(total)
end

main()
