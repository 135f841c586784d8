-- A task scheduler simulation in the classic object-oriented style: six
-- tasks (idle, worker, two handlers, two devices) on a priority-ordered
-- linked list, passing packets through linked queues.

local I_IDLE, I_WORK, I_HANDLER_A, I_HANDLER_B, I_DEV_A, I_DEV_B = 1, 2, 3, 4, 5, 6
local K_DEV, K_WORK = 0, 1

local Packet = {}
Packet.__index = Packet

local function packet(link, ident, kind)
  return setmetatable({ link = link, ident = ident, kind = kind, datum = 0, data = { 0, 0, 0, 0 } }, Packet)
end

function Packet:append_to(queue)
  self.link = nil
  if queue == nil then return self end
  local p = queue
  while p.link ~= nil do p = p.link end
  p.link = self
  return queue
end

local Tcb = {}
Tcb.__index = Tcb

local function tcb(link, ident, pri, wkq, waiting, task)
  return setmetatable({ link = link, ident = ident, pri = pri, wkq = wkq, pending = wkq ~= nil,
                        waiting = waiting, holding = false, task = task }, Tcb)
end

function Tcb:suspended()
  return self.holding or (not self.pending and self.waiting)
end

function Tcb:add_packet(pkt, old)
  if self.wkq == nil then
    self.wkq = pkt
    self.pending = true
    if self.pri > old.pri then return self end
  else
    self.wkq = pkt:append_to(self.wkq)
  end
  return old
end

function Tcb:run(sch)
  local msg = nil
  if self.waiting and self.pending then
    msg = self.wkq
    self.wkq = msg.link
    self.waiting = false
    self.pending = self.wkq ~= nil
  end
  return self.task:run(msg, sch)
end

local IdleTask = {}
IdleTask.__index = IdleTask

function IdleTask:run(pkt, sch)
  self.count = self.count - 1
  if self.count == 0 then return sch:hold_self() end
  self.seed = (self.seed * 1103 + 7919) % 65536
  if self.seed % 4 < 2 then return sch:release(I_DEV_A) end
  return sch:release(I_DEV_B)
end

local WorkerTask = {}
WorkerTask.__index = WorkerTask

function WorkerTask:run(pkt, sch)
  if pkt == nil then return sch:wait() end
  if self.dest == I_HANDLER_A then self.dest = I_HANDLER_B else self.dest = I_HANDLER_A end
  pkt.ident = self.dest
  pkt.datum = 0
  for i = 1, 4 do
    self.count = self.count + 1
    if self.count > 26 then self.count = 1 end
    pkt.data[i] = self.count
  end
  return sch:qpkt(pkt)
end

local HandlerTask = {}
HandlerTask.__index = HandlerTask

function HandlerTask:run(pkt, sch)
  if pkt ~= nil then
    if pkt.kind == K_WORK then
      self.work_in = pkt:append_to(self.work_in)
    else
      self.device_in = pkt:append_to(self.device_in)
    end
  end
  local work = self.work_in
  if work ~= nil then
    local count = work.datum
    if count < 4 then
      local dev = self.device_in
      if dev ~= nil then
        self.device_in = dev.link
        dev.datum = work.data[count + 1]
        work.datum = count + 1
        return sch:qpkt(dev)
      end
    else
      self.work_in = work.link
      return sch:qpkt(work)
    end
  end
  return sch:wait()
end

local DeviceTask = {}
DeviceTask.__index = DeviceTask

function DeviceTask:run(pkt, sch)
  if pkt == nil then
    local held = self.pending
    if held == nil then return sch:wait() end
    self.pending = nil
    return sch:qpkt(held)
  end
  self.pending = pkt
  self.sum = (self.sum + pkt.datum) % 1000003
  return sch:hold_self()
end

local Scheduler = {}
Scheduler.__index = Scheduler

function Scheduler:add(ident, pri, wkq, waiting, task)
  local t = tcb(self.head, ident, pri, wkq, waiting, task)
  self.head = t
  self.tasks[ident] = t
end

function Scheduler:schedule()
  local t = self.head
  while t ~= nil do
    if t:suspended() then
      t = t.link
    else
      self.current = t
      t = t:run(self)
    end
  end
end

function Scheduler:release(ident)
  local t = self.tasks[ident]
  t.holding = false
  if t.pri > self.current.pri then return t end
  return self.current
end

function Scheduler:hold_self()
  self.hold_count = self.hold_count + 1
  self.current.holding = true
  return self.current.link
end

function Scheduler:wait()
  self.current.waiting = true
  return self.current
end

function Scheduler:qpkt(pkt)
  local t = self.tasks[pkt.ident]
  self.qpkt_count = self.qpkt_count + 1
  pkt.link = nil
  pkt.ident = self.current.ident
  return t:add_packet(pkt, self.current)
end

local function run_once(count)
  local sch = setmetatable({ tasks = {}, head = nil, current = nil, qpkt_count = 0, hold_count = 0 }, Scheduler)
  sch:add(I_IDLE, 0, nil, false, setmetatable({ seed = 1, count = count }, IdleTask))
  sch:add(I_WORK, 1000, packet(packet(nil, I_IDLE, K_WORK), I_IDLE, K_WORK), true,
          setmetatable({ dest = I_HANDLER_A, count = 0 }, WorkerTask))
  sch:add(I_HANDLER_A, 2000, packet(packet(packet(nil, I_DEV_A, K_DEV), I_DEV_A, K_DEV), I_DEV_A, K_DEV), true,
          setmetatable({}, HandlerTask))
  sch:add(I_HANDLER_B, 3000, packet(packet(packet(nil, I_DEV_B, K_DEV), I_DEV_B, K_DEV), I_DEV_B, K_DEV), true,
          setmetatable({}, HandlerTask))
  local dev_a = setmetatable({ sum = 0 }, DeviceTask)
  local dev_b = setmetatable({ sum = 0 }, DeviceTask)
  sch:add(I_DEV_A, 4000, nil, true, dev_a)
  sch:add(I_DEV_B, 5000, nil, true, dev_b)
  sch:schedule()
  return sch.qpkt_count, sch.hold_count, dev_a.sum + dev_b.sum
end

local function main()
  local qpkts, holds, sums = 0, 0, 0
  for _ = 1, 30 do
    local q, h, s = run_once(10000)
    qpkts = qpkts + q
    holds = holds + h
    sums = sums + s
  end
  print(string.format("%d %d %d", qpkts, holds, sums))
end

main()
