# A task scheduler simulation in the classic object-oriented style: six
# tasks (idle, worker, two handlers, two devices) on a priority-ordered
# linked list, passing packets through linked queues.

I_IDLE, I_WORK, I_HANDLER_A, I_HANDLER_B, I_DEV_A, I_DEV_B = range(6)
K_DEV, K_WORK = 0, 1


class Packet:
    __slots__ = ("link", "ident", "kind", "datum", "data")

    def __init__(self, link, ident, kind):
        self.link = link
        self.ident = ident
        self.kind = kind
        self.datum = 0
        self.data = [0, 0, 0, 0]

    def append_to(self, queue):
        self.link = None
        if queue is None:
            return self
        p = queue
        while p.link is not None:
            p = p.link
        p.link = self
        return queue


class Tcb:
    __slots__ = ("link", "ident", "pri", "wkq", "pending", "waiting", "holding", "task")

    def __init__(self, link, ident, pri, wkq, waiting, task):
        self.link = link
        self.ident = ident
        self.pri = pri
        self.wkq = wkq
        self.pending = wkq is not None
        self.waiting = waiting
        self.holding = False
        self.task = task

    def suspended(self):
        return self.holding or (not self.pending and self.waiting)

    def add_packet(self, pkt, old):
        if self.wkq is None:
            self.wkq = pkt
            self.pending = True
            if self.pri > old.pri:
                return self
        else:
            self.wkq = pkt.append_to(self.wkq)
        return old

    def run(self, sch):
        msg = None
        if self.waiting and self.pending:
            msg = self.wkq
            self.wkq = msg.link
            self.waiting = False
            self.pending = self.wkq is not None
        return self.task.run(msg, sch)


class IdleTask:
    __slots__ = ("seed", "count")

    def __init__(self, seed, count):
        self.seed = seed
        self.count = count

    def run(self, pkt, sch):
        self.count -= 1
        if self.count == 0:
            return sch.hold_self()
        self.seed = (self.seed * 1103 + 7919) % 65536
        if self.seed % 4 < 2:
            return sch.release(I_DEV_A)
        return sch.release(I_DEV_B)


class WorkerTask:
    __slots__ = ("dest", "count")

    def __init__(self, dest, count):
        self.dest = dest
        self.count = count

    def run(self, pkt, sch):
        if pkt is None:
            return sch.wait()
        self.dest = I_HANDLER_B if self.dest == I_HANDLER_A else I_HANDLER_A
        pkt.ident = self.dest
        pkt.datum = 0
        for i in range(4):
            self.count += 1
            if self.count > 26:
                self.count = 1
            pkt.data[i] = self.count
        return sch.qpkt(pkt)


class HandlerTask:
    __slots__ = ("work_in", "device_in")

    def __init__(self):
        self.work_in = None
        self.device_in = None

    def run(self, pkt, sch):
        if pkt is not None:
            if pkt.kind == K_WORK:
                self.work_in = pkt.append_to(self.work_in)
            else:
                self.device_in = pkt.append_to(self.device_in)
        work = self.work_in
        if work is not None:
            count = work.datum
            if count < 4:
                dev = self.device_in
                if dev is not None:
                    self.device_in = dev.link
                    dev.datum = work.data[count]
                    work.datum = count + 1
                    return sch.qpkt(dev)
            else:
                self.work_in = work.link
                return sch.qpkt(work)
        return sch.wait()


class DeviceTask:
    __slots__ = ("pending", "sum")

    def __init__(self):
        self.pending = None
        self.sum = 0

    def run(self, pkt, sch):
        if pkt is None:
            held = self.pending
            if held is None:
                return sch.wait()
            self.pending = None
            return sch.qpkt(held)
        self.pending = pkt
        self.sum = (self.sum + pkt.datum) % 1000003
        return sch.hold_self()


class Scheduler:
    __slots__ = ("tasks", "head", "current", "qpkt_count", "hold_count")

    def __init__(self):
        self.tasks = [None] * 6
        self.head = None
        self.current = None
        self.qpkt_count = 0
        self.hold_count = 0

    def add(self, ident, pri, wkq, waiting, task):
        t = Tcb(self.head, ident, pri, wkq, waiting, task)
        self.head = t
        self.tasks[ident] = t

    def schedule(self):
        t = self.head
        while t is not None:
            if t.suspended():
                t = t.link
            else:
                self.current = t
                t = t.run(self)

    def release(self, ident):
        t = self.tasks[ident]
        t.holding = False
        if t.pri > self.current.pri:
            return t
        return self.current

    def hold_self(self):
        self.hold_count += 1
        self.current.holding = True
        return self.current.link

    def wait(self):
        self.current.waiting = True
        return self.current

    def qpkt(self, pkt):
        t = self.tasks[pkt.ident]
        self.qpkt_count += 1
        pkt.link = None
        pkt.ident = self.current.ident
        return t.add_packet(pkt, self.current)


def run_once(count):
    sch = Scheduler()
    sch.add(I_IDLE, 0, None, False, IdleTask(1, count))
    wkq = Packet(Packet(None, 0, K_WORK), 0, K_WORK)
    sch.add(I_WORK, 1000, wkq, True, WorkerTask(I_HANDLER_A, 0))
    wkq = Packet(Packet(Packet(None, I_DEV_A, K_DEV), I_DEV_A, K_DEV), I_DEV_A, K_DEV)
    sch.add(I_HANDLER_A, 2000, wkq, True, HandlerTask())
    wkq = Packet(Packet(Packet(None, I_DEV_B, K_DEV), I_DEV_B, K_DEV), I_DEV_B, K_DEV)
    sch.add(I_HANDLER_B, 3000, wkq, True, HandlerTask())
    dev_a = DeviceTask()
    dev_b = DeviceTask()
    sch.add(I_DEV_A, 4000, None, True, dev_a)
    sch.add(I_DEV_B, 5000, None, True, dev_b)
    sch.schedule()
    return sch.qpkt_count, sch.hold_count, dev_a.sum + dev_b.sum


def main():
    qpkts, holds, sums = 0, 0, 0
    for _ in range(30):
        q, h, s = run_once(10000)
        qpkts += q
        holds += h
        sums += s
    print(qpkts, holds, sums)


main()
