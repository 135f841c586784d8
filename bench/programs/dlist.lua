local function build(n)
  local head = {val = 0, prev = false, next = false}
  local tail = head
  for i = 1, n - 1 do
    local c = {val = i, prev = tail, next = false}
    tail.next = c
    tail = c
  end
  return head, tail
end

local function main()
  local total = 0
  for r = 1, 180 do
    local head, tail = build(10000)
    local n = head
    while n do
      total = total + n.val
      n = n.next
    end
    n = tail
    while n do
      total = total - n.val % 7
      n = n.prev
    end
  end
  print(string.format("%d", total))
end

main()
