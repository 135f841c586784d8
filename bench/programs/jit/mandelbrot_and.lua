local function mandelbrot(size, limit)
  local inside = 0
  for py = 0, size - 1 do
    local ci = 2.0 * py / size - 1.0
    for px = 0, size - 1 do
      local cr = 2.5 * px / size - 2.0
      local zr, zi = 0.0, 0.0
      local n = 0
      while n < limit and zr * zr + zi * zi < 4.0 do
        local tr = zr * zr - zi * zi + cr
        zi = 2.0 * zr * zi + ci
        zr = tr
        n = n + 1
      end
      if n == limit then inside = inside + 1 end
    end
  end
  return inside
end

local function main()
  print(string.format("%d", mandelbrot(1000, 300)))
end

main()
