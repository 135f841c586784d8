local function make(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return { make(depth), make(depth) }
end

local function check(node)
  local left = node[1]
  if not left then return 1 end
  return 1 + check(left) + check(node[2])
end

local function main()
  local max_depth = 15
  local total = check(make(max_depth + 1))
  local long_lived = make(max_depth)
  for depth = 4, max_depth, 2 do
    local iterations = math.floor(2 ^ (max_depth - depth + 4))
    for _ = 1, iterations do
      total = total + check(make(depth))
    end
  end
  total = total + check(long_lived)
  print(string.format("%d", total))
end

main()
