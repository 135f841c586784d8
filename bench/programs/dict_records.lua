-- Records as tables built with string keys: string-key reads, a table of
-- totals, its keys in sorted order and loops over its pairs.

local function make_records(n, shift)
  local records = {}
  for i = 0, n - 1 do
    local j = i + shift
    records[i + 1] = { id = j, name = "item" .. string.format("%d", j % 300),
                       group = "g" .. string.format("%d", j % 17), price = j % 97 * 1.25,
                       tags = { "t" .. string.format("%d", j % 5), "t" .. string.format("%d", j % 3) } }
  end
  return records
end

local function summarise(records)
  local totals = {}
  for i = 1, #records do
    local r = records[i]
    local g = r.group
    totals[g] = (totals[g] or 0) + r.id % 100 + #r.tags
  end
  local keys = {}
  for k in pairs(totals) do keys[#keys + 1] = k end
  table.sort(keys)
  local checksum = 0
  for i = 1, #keys do
    local k = keys[i]
    checksum = (checksum * 31 + totals[k] + #k) % 1000003
  end
  for k, v in pairs(totals) do
    checksum = (checksum + v * #k) % 1000003
  end
  return checksum
end

local function fields(records)
  local total = 0
  for i = 1, #records do
    for k, v in pairs(records[i]) do
      if k == "price" then
        total = total + math.floor(v)
      elseif k == "tags" then
        total = total + #v
      else
        total = total + #k
      end
    end
  end
  return total
end

local function main()
  local checksum = 0
  for round_ = 0, 299 do
    local records = make_records(1000, round_)
    checksum = (checksum + summarise(records) + fields(records)) % 1000003
  end
  print(string.format("%d", checksum))
end

main()
