-- A JSON-style serialiser and walker of nested records: nested dicts and
-- lists, a type test per value, keys in sorted order, strings escaped with
-- gsub, floats with two decimals. Lists are the tables with an item 1, a
-- JSON null is the table NULL (a nil would drop its key).

local NULL = {}

local function type_name(v)
  local t = type(v)
  if t == "table" then
    if v == NULL then return "nil" end
    if v[1] ~= nil then return "list" end
    return "dict"
  end
  if t == "string" then return "string" end
  if t == "boolean" then return "bool" end
  if t == "number" then
    if v % 1 == 0 then return "int" end
    return "float"
  end
  return "nil"
end

local function escape(s)
  return (s:gsub("\\", "\\\\"):gsub('"', '\\"'):gsub("\n", "\\n"))
end

local function dump(v, out)
  local t = type_name(v)
  if t == "dict" then
    out[#out + 1] = "{"
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    for i = 1, #keys do
      if i > 1 then out[#out + 1] = "," end
      out[#out + 1] = '"' .. escape(keys[i]) .. '":'
      dump(v[keys[i]], out)
    end
    out[#out + 1] = "}"
  elseif t == "list" then
    out[#out + 1] = "["
    for i = 1, #v do
      if i > 1 then out[#out + 1] = "," end
      dump(v[i], out)
    end
    out[#out + 1] = "]"
  elseif t == "string" then
    out[#out + 1] = '"' .. escape(v) .. '"'
  elseif t == "float" then
    out[#out + 1] = string.format("%.2f", v)
  elseif t == "int" then
    out[#out + 1] = string.format("%d", v)
  elseif t == "bool" then
    out[#out + 1] = v and "true" or "false"
  else
    out[#out + 1] = "null"
  end
end

local function walk(v)
  local t = type_name(v)
  if t == "dict" then
    local total = 0
    for _, x in pairs(v) do total = total + 1 + walk(x) end
    return total
  end
  if t == "list" then
    local total = 1
    for i = 1, #v do total = total + walk(v[i]) end
    return total
  end
  if t == "string" then return #v end
  if t == "int" then return v % 1000 end
  if t == "float" then return math.floor(v) % 1000 end
  if t == "bool" then return 1 end
  return 0
end

local function make_record(i)
  return {
    id = i,
    name = 'user "' .. string.format("%d", i % 97) .. '"\\' .. string.format("%d", i % 13) .. "\n",
    score = i * 0.37 + 0.005,
    active = i % 3 == 0,
    tags = { "t" .. string.format("%d", i % 7), "t" .. string.format("%d", i % 11),
             'q"' .. string.format("%d", i % 5) },
    address = { street = string.format("%d", i % 50) .. " Main St", zip = i % 90000 + 10000,
                geo = { i * 0.01 + 0.003, i * 0.02 + 0.001 } },
    parent = NULL,
    scores = { i % 10, i % 7 * 1.5 + 0.125, i % 4 == 1 },
  }
end

local function main()
  local records = {}
  for i = 0, 399 do records[#records + 1] = make_record(i) end
  local total, quotes = 0, 0
  for _ = 1, 120 do
    local out = {}
    dump(records, out)
    local text = table.concat(out)
    total = total + #text
    quotes = quotes + select(2, text:gsub('"', ""))
    total = total + walk(records)
  end
  print(string.format("%d %d", total, quotes))
end

main()
