local function main()
  local total = 0
  for i = 0, 399999 do
    local a = {val = i, other = false}
    local b = {val = i + 1, other = a}
    a.other = b
    local vs = {}
    for k = 0, 3 do vs[#vs + 1] = {val = k, cons = {}} end
    local c = {vars = vs, strength = i % 3}
    for _, v in ipairs(vs) do v.cons[#v.cons + 1] = c end
    total = total + a.other.val - b.other.val + vs[4].cons[1].vars[3].val + c.strength
  end
  print(string.format("%d", total))
end

main()
