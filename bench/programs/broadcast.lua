local function main()
  local xs = {}
  local n = 200000
  for i = 1, n do xs[i] = i - 1 end
  local total = 0
  for r = 0, 59 do
    local ys, zs, ws, kept = {}, {}, {}, {}
    for i = 1, n do ys[i] = xs[i] * 3 end
    for i = 1, n do zs[i] = ys[i] + r end
    for i = 1, n do ws[i] = zs[i] % 7 end
    local m, s = 0, 0
    for i = 1, n do
      local w = ws[i]
      if w > 3 then
        m = m + 1
        kept[m] = w
      end
    end
    for i = 1, m do s = s + kept[i] end
    total = total + s + m
  end
  print(string.format("%d", total))
end

main()
