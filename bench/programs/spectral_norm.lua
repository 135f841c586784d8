local function eval_a(i, j)
  -- (i + j) * (i + j + 1) is even, so the halving is exact
  return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1)
end

local function times_a(u, n)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do
      s = s + eval_a(i, j) * u[j + 1]
    end
    out[i + 1] = s
  end
  return out
end

local function times_at(u, n)
  local out = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do
      s = s + eval_a(j, i) * u[j + 1]
    end
    out[i + 1] = s
  end
  return out
end

local function times_ata(u, n)
  return times_at(times_a(u, n), n)
end

local function main()
  local n = 400
  local u = {}
  for i = 1, n do u[i] = 1.0 end
  local v = u
  for _ = 1, 10 do
    v = times_ata(u, n)
    u = times_ata(v, n)
  end
  local vbv, vv = 0.0, 0.0
  for i = 1, n do
    vbv = vbv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  end
  print(string.format("%.9f", (vbv / vv) ^ 0.5))
end

main()
