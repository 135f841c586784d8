-- Higher-order code: hand-written map, filter and reduce taking lambdas,
-- lambdas closing over loop variables, composition, and a function that
-- returns a configured pipeline.

local function my_map(f, xs)
  local out = {}
  for i = 1, #xs do out[#out + 1] = f(xs[i]) end
  return out
end

local function my_filter(p, xs)
  local out = {}
  for i = 1, #xs do
    local x = xs[i]
    if p(x) then out[#out + 1] = x end
  end
  return out
end

local function my_reduce(f, xs, acc)
  for i = 1, #xs do acc = f(acc, xs[i]) end
  return acc
end

local function compose(f, g)
  return function(x) return g(f(x)) end
end

local function make_pipeline(scale, offset, modulus)
  local step = compose(function(x) return x * scale end, function(x) return (x + offset) % modulus end)
  local keep = function(x) return x % 3 ~= 0 end
  return function(xs)
    return my_reduce(function(a, b) return (a * 31 + b) % 1000003 end, my_filter(keep, my_map(step, xs)), 0)
  end
end

local function main()
  local xs = {}
  for i = 0, 199 do xs[#xs + 1] = i end
  local pipelines = {}
  for k = 1, 8 do pipelines[#pipelines + 1] = make_pipeline(k, k * 7, 1009) end
  local total = 0
  for r = 0, 1999 do
    for i = 1, #pipelines do
      total = (total + pipelines[i](xs)) % 1000003
    end
    local k = r % 10
    local shifted = my_map(function(x) return x + k end, xs)
    total = (total + my_reduce(function(a, b) return a + b * k end, shifted, 0)) % 1000003
  end
  print(string.format("%d", total))
end

main()
