local function make_adder(k)
  return function(x) return x + k end
end

local function make_scaler(k)
  return function(x) return x * k % 1009 end
end

local function compose(f, g)
  return function(x) return g(f(x)) end
end

local function apply_n(f, n, x)
  for _ = 1, n do
    x = f(x)
  end
  return x
end

local function main()
  local fns = {}
  for k = 1, 8 do
    fns[k] = compose(make_adder(k), make_scaler(k + 1))
  end
  local total = 0
  for i = 0, 799999 do
    local f = fns[i % 8 + 1]
    total = (total + apply_n(f, 8, i)) % 1000003
  end
  print(string.format("%d", total))
end

main()
