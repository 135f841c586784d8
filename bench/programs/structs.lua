local Vec = {}
Vec.__index = Vec

local function new(x, y)
  return setmetatable({ x = x, y = y }, Vec)
end

function Vec:add(other)
  return new(self.x + other.x, self.y + other.y)
end

function Vec:scale(k)
  return new(self.x * k, self.y * k)
end

function Vec:dot(other)
  return self.x * other.x + self.y * other.y
end

local function main()
  local acc = new(0.0, 0.0)
  local step = new(0.5, -0.25)
  local total = 0.0
  for i = 0, 959999 do
    local v = new(i % 17 * 1.0, i % 5 * 1.0)
    acc = acc:add(v:scale(0.5)):add(step)
    total = total + acc:dot(v) * 1e-9
  end
  print(string.format("%.3f %.3f %.6f", acc.x, acc.y, total))
end

main()
