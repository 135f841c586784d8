# A DeltaBlue-style incremental constraint solver: variables and constraints
# point at each other, plans are lists of constraints; the chain and the
# projection tests. Constraint kinds share one class (a kind field), as the
# Brisel twin writes them.

REQUIRED, STRONG_PREFERRED, PREFERRED, STRONG_DEFAULT, NORMAL, WEAK_DEFAULT, WEAKEST = range(7)
STAY, EDIT, EQUALITY, SCALE = range(4)
NONE, FORWARD, BACKWARD = range(3)


class Variable:
    __slots__ = ("name", "value", "constraints", "determined_by", "mark", "walk_strength", "stay")

    def __init__(self, name, value):
        self.name = name
        self.value = value
        self.constraints = []
        self.determined_by = None
        self.mark = 0
        self.walk_strength = WEAKEST
        self.stay = True

    def remove_constraint(self, c):
        self.constraints.remove(c)
        if self.determined_by is c:
            self.determined_by = None


class Constraint:
    __slots__ = ("kind", "strength", "v1", "v2", "scale", "offset", "direction", "satisfied")

    def __init__(self, kind, strength, v1, v2, scale, offset):
        self.kind = kind
        self.strength = strength
        self.v1 = v1
        self.v2 = v2
        self.scale = scale
        self.offset = offset
        self.direction = NONE
        self.satisfied = False

    def unary(self):
        return self.kind <= EDIT

    def add_to_graph(self):
        self.v1.constraints.append(self)
        if self.unary():
            self.satisfied = False
            return
        self.v2.constraints.append(self)
        if self.kind == SCALE:
            self.scale.constraints.append(self)
            self.offset.constraints.append(self)
        self.direction = NONE

    def remove_from_graph(self):
        self.v1.remove_constraint(self)
        if self.unary():
            self.satisfied = False
            return
        self.v2.remove_constraint(self)
        if self.kind == SCALE:
            self.scale.remove_constraint(self)
            self.offset.remove_constraint(self)
        self.direction = NONE

    def is_satisfied(self):
        return self.satisfied if self.unary() else self.direction != NONE

    def is_input(self):
        return self.kind == EDIT

    def choose_method(self, mark):
        s = self.strength
        if self.unary():
            out = self.v1
            self.satisfied = out.mark != mark and s < out.walk_strength
            return
        v1 = self.v1
        v2 = self.v2
        if v1.mark == mark:
            self.direction = FORWARD if v2.mark != mark and s < v2.walk_strength else NONE
        elif v2.mark == mark:
            self.direction = BACKWARD if v1.mark != mark and s < v1.walk_strength else NONE
        elif v1.walk_strength > v2.walk_strength:
            self.direction = BACKWARD if s < v1.walk_strength else NONE
        else:
            self.direction = FORWARD if s < v2.walk_strength else NONE

    def input(self):
        return self.v1 if self.direction == FORWARD else self.v2

    def output(self):
        if self.kind > EDIT and self.direction == FORWARD:
            return self.v2
        return self.v1

    def mark_inputs(self, mark):
        if self.unary():
            return
        self.input().mark = mark
        if self.kind == SCALE:
            self.scale.mark = mark
            self.offset.mark = mark

    def inputs_known(self, mark):
        if self.unary():
            return True
        i = self.input()
        return i.mark == mark or i.stay or i.determined_by is None

    def mark_unsatisfied(self):
        self.satisfied = False
        self.direction = NONE

    def execute(self):
        if self.kind == EQUALITY:
            self.output().value = self.input().value
        elif self.kind == SCALE:
            if self.direction == FORWARD:
                self.v2.value = self.v1.value * self.scale.value + self.offset.value
            else:
                self.v1.value = (self.v2.value - self.offset.value) // self.scale.value

    def recalculate(self):
        if self.unary():
            out = self.v1
            out.walk_strength = self.strength
            out.stay = not self.is_input()
            if out.stay:
                self.execute()
            return
        ihn = self.input()
        out = self.output()
        out.walk_strength = max(self.strength, ihn.walk_strength)
        stay = ihn.stay
        if self.kind == SCALE:
            stay = stay and self.scale.stay and self.offset.stay
        out.stay = stay
        if stay:
            self.execute()


class Planner:
    __slots__ = ("current_mark", "failures")

    def __init__(self):
        self.current_mark = 0
        self.failures = 0

    def new_mark(self):
        self.current_mark += 1
        return self.current_mark

    def satisfy(self, c, mark):
        c.choose_method(mark)
        if not c.is_satisfied():
            if c.strength == REQUIRED:
                self.failures += 1
            return None
        c.mark_inputs(mark)
        out = c.output()
        overridden = out.determined_by
        if overridden is not None:
            overridden.mark_unsatisfied()
        out.determined_by = c
        if not self.add_propagate(c, mark):
            self.failures += 1
        out.mark = mark
        return overridden

    def incremental_add(self, c):
        mark = self.new_mark()
        overridden = self.satisfy(c, mark)
        while overridden is not None:
            overridden = self.satisfy(overridden, mark)

    def add_constraint(self, c):
        c.add_to_graph()
        self.incremental_add(c)
        return c

    def incremental_remove(self, c):
        out = c.output()
        c.mark_unsatisfied()
        c.remove_from_graph()
        unsatisfied = self.remove_propagate_from(out)
        strength = REQUIRED
        while strength != WEAKEST:
            for u in unsatisfied:
                if u.strength == strength:
                    self.incremental_add(u)
            strength += 1

    def destroy_constraint(self, c):
        if c.is_satisfied():
            self.incremental_remove(c)
        else:
            c.remove_from_graph()

    def add_constraints_consuming_to(self, v, coll):
        determining = v.determined_by
        for c in v.constraints:
            if c is not determining and c.is_satisfied():
                coll.append(c)

    def add_propagate(self, c, mark):
        todo = [c]
        while todo:
            d = todo.pop()
            if d.output().mark == mark:
                self.incremental_remove(c)
                return False
            d.recalculate()
            self.add_constraints_consuming_to(d.output(), todo)
        return True

    def remove_propagate_from(self, out):
        out.determined_by = None
        out.walk_strength = WEAKEST
        out.stay = True
        unsatisfied = []
        todo = [out]
        while todo:
            v = todo.pop()
            for c in v.constraints:
                if not c.is_satisfied():
                    unsatisfied.append(c)
            determining = v.determined_by
            for c in v.constraints:
                if c is not determining and c.is_satisfied():
                    c.recalculate()
                    todo.append(c.output())
        return unsatisfied

    def make_plan(self, sources):
        mark = self.new_mark()
        plan = []
        todo = sources
        i = 0
        while i < len(todo):
            c = todo[i]
            i += 1
            out = c.output()
            if out.mark != mark and c.inputs_known(mark):
                plan.append(c)
                out.mark = mark
                self.add_constraints_consuming_to(out, todo)
        return plan

    def extract_plan(self, constraints):
        sources = []
        for c in constraints:
            if c.is_input() and c.is_satisfied():
                sources.append(c)
        return self.make_plan(sources)


def run_plan(plan):
    for c in plan:
        c.execute()


def chain_test(n):
    planner = Planner()
    prev = None
    first = None
    last = None
    for i in range(n + 1):
        v = Variable("v", 0)
        if prev is not None:
            planner.add_constraint(Constraint(EQUALITY, REQUIRED, prev, v, None, None))
        if i == 0:
            first = v
        if i == n:
            last = v
        prev = v
    planner.add_constraint(Constraint(STAY, STRONG_DEFAULT, last, None, None, None))
    edit = planner.add_constraint(Constraint(EDIT, PREFERRED, first, None, None, None))
    plan = planner.extract_plan([edit])
    wrong = 0
    for i in range(100):
        first.value = i
        run_plan(plan)
        if last.value != i:
            wrong += 1
    planner.destroy_constraint(edit)
    return wrong + planner.failures + last.value


def change(planner, v, new_value):
    edit = planner.add_constraint(Constraint(EDIT, PREFERRED, v, None, None, None))
    plan = planner.extract_plan([edit])
    for _ in range(10):
        v.value = new_value
        run_plan(plan)
    planner.destroy_constraint(edit)


def projection_test(n):
    planner = Planner()
    scale = Variable("scale", 10)
    offset = Variable("offset", 1000)
    src = None
    dst = None
    dests = []
    for i in range(n):
        src = Variable("src", i)
        dst = Variable("dst", i)
        dests.append(dst)
        planner.add_constraint(Constraint(STAY, NORMAL, src, None, None, None))
        planner.add_constraint(Constraint(SCALE, REQUIRED, src, dst, scale, offset))
    wrong = 0
    change(planner, src, 17)
    if dst.value != 1170:
        wrong += 1
    change(planner, dst, 1050)
    if src.value != 5:
        wrong += 1
    change(planner, scale, 5)
    for i in range(n - 1):
        if dests[i].value != i * 5 + 1000:
            wrong += 1
    change(planner, offset, 2000)
    for i in range(n - 1):
        if dests[i].value != i * 5 + 2000:
            wrong += 1
    return wrong + planner.failures + dests[n - 2].value


def main():
    total = 0
    for _ in range(200):
        total += chain_test(100)
        total += projection_test(100)
    print(total)


main()
