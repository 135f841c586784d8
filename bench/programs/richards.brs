# A task scheduler simulation in the classic object-oriented style: six
# tasks (idle, worker, two handlers, two devices) on a priority-ordered
# linked list, passing packets through linked queues.

struct Packet {
    link
    ident: int
    kind: int
    datum: int
    data
    append_to(self, queue) => {
        self.link = None
        if queue is None { return self }
        p = queue
        while p.link is not None { p = p.link }
        p.link = self
        queue
    }
}

struct Tcb {
    link
    ident: int
    pri: int
    wkq
    pending: bool
    waiting: bool
    holding: bool
    task
    suspended(self) => { self.holding or (not self.pending and self.waiting) }
    add_packet(self, pkt, old) => {
        if self.wkq is None {
            self.wkq = pkt
            self.pending = True
            if self.pri > old.pri { return self }
        } else {
            self.wkq = pkt.append_to(self.wkq)
        }
        old
    }
    run(self, sch) => {
        msg = None
        if self.waiting and self.pending {
            msg = self.wkq
            self.wkq = msg.link
            self.waiting = False
            self.pending = self.wkq is not None
        }
        self.task.run(msg, sch)
    }
}

struct IdleTask {
    seed: int
    count: int
    run(self, pkt, sch) => {
        self.count = self.count - 1
        if self.count == 0 { return sch.hold_self() }
        self.seed = (self.seed * 1103 + 7919) % 65536
        if self.seed % 4 < 2 { return sch.release(4) }
        sch.release(5)
    }
}

struct WorkerTask {
    dest: int
    count: int
    run(self, pkt, sch) => {
        if pkt is None { return sch.wait() }
        self.dest = if self.dest == 2 { 3 } else { 2 }
        pkt.ident = self.dest
        pkt.datum = 0
        for i in range(4) {
            self.count = self.count + 1
            if self.count > 26 { self.count = 1 }
            pkt.data[i] = self.count
        }
        sch.qpkt(pkt)
    }
}

struct HandlerTask {
    work_in
    device_in
    run(self, pkt, sch) => {
        if pkt is not None {
            if pkt.kind == 1 {
                self.work_in = pkt.append_to(self.work_in)
            } else {
                self.device_in = pkt.append_to(self.device_in)
            }
        }
        work = self.work_in
        if work is not None {
            count = work.datum
            if count < 4 {
                dev = self.device_in
                if dev is not None {
                    self.device_in = dev.link
                    dev.datum = work.data[count]
                    work.datum = count + 1
                    return sch.qpkt(dev)
                }
            } else {
                self.work_in = work.link
                return sch.qpkt(work)
            }
        }
        sch.wait()
    }
}

struct DeviceTask {
    pending
    sum: int
    run(self, pkt, sch) => {
        if pkt is None {
            held = self.pending
            if held is None { return sch.wait() }
            self.pending = None
            return sch.qpkt(held)
        }
        self.pending = pkt
        self.sum = (self.sum + pkt.datum) % 1000003
        sch.hold_self()
    }
}

struct Scheduler {
    tasks
    head
    current
    qpkt_count: int
    hold_count: int
    add(self, ident, pri, wkq, waiting, task) => {
        t = Tcb(self.head, ident, pri, wkq, wkq is not None, waiting, False, task)
        self.head = t
        self.tasks[ident] = t
    }
    schedule(self) => {
        t = self.head
        while t is not None {
            if t.suspended() {
                t = t.link
            } else {
                self.current = t
                t = t.run(self)
            }
        }
    }
    release(self, ident) => {
        t = self.tasks[ident]
        t.holding = False
        if t.pri > self.current.pri { return t }
        self.current
    }
    hold_self(self) => {
        self.hold_count = self.hold_count + 1
        self.current.holding = True
        self.current.link
    }
    wait(self) => {
        self.current.waiting = True
        self.current
    }
    qpkt(self, pkt) => {
        t = self.tasks[pkt.ident]
        self.qpkt_count = self.qpkt_count + 1
        pkt.link = None
        pkt.ident = self.current.ident
        t.add_packet(pkt, self.current)
    }
}

packet = (link, ident, kind) => { Packet(link, ident, kind, 0, [0, 0, 0, 0]) }

run_once = (count) => {
    sch = Scheduler([None, None, None, None, None, None], None, None, 0, 0)
    sch.add(0, 0, None, False, IdleTask(1, count))
    sch.add(1, 1000, packet(packet(None, 0, 1), 0, 1), True, WorkerTask(2, 0))
    sch.add(2, 2000, packet(packet(packet(None, 4, 0), 4, 0), 4, 0), True, HandlerTask(None, None))
    sch.add(3, 3000, packet(packet(packet(None, 5, 0), 5, 0), 5, 0), True, HandlerTask(None, None))
    dev_a = DeviceTask(None, 0)
    dev_b = DeviceTask(None, 0)
    sch.add(4, 4000, None, True, dev_a)
    sch.add(5, 5000, None, True, dev_b)
    sch.schedule()
    [sch.qpkt_count, sch.hold_count, dev_a.sum + dev_b.sum]
}

main = () => {
    qpkts = 0
    holds = 0
    sums = 0
    for _ in range(30) {
        r = run_once(10000)
        qpkts = qpkts + r[0]
        holds = holds + r[1]
        sums = sums + r[2]
    }
    print(qpkts, holds, sums)
}

main()
