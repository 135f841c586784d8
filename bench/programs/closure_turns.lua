local function map_list(f, xs)
  local out = {}
  for k = 1, #xs do
    out[#out + 1] = f(xs[k])
  end
  return out
end

local function filter_list(p, xs)
  local out = {}
  for k = 1, #xs do
    if p(xs[k]) then
      out[#out + 1] = xs[k]
    end
  end
  return out
end

local function reduce_list(f, acc, xs)
  for k = 1, #xs do
    acc = f(acc, xs[k])
  end
  return acc
end

local function main()
  local s = 0
  for i = 0, 1999999 do
    local f = function(x) return x + i end
    s = (s + f(1)) % 1000003
  end
  local xs = {}
  for k = 0, 19 do
    xs[#xs + 1] = k
  end
  local t = 0
  for r = 0, 59999 do
    local ys = map_list(function(x) return x * r % 97 end, xs)
    local zs = filter_list(function(y) return y % 2 == 0 end, ys)
    t = (t + reduce_list(function(a, b) return a + b end, r, zs)) % 1000003
  end
  print(string.format("%d %d", s, t))
end

main()
