# A DeltaBlue-style incremental constraint solver: variables and constraints
# point at each other, plans are lists of constraints; the chain and the
# projection tests. Strengths run from 0 (required) to 6 (weakest); a
# constraint's kind is 0 stay, 1 edit, 2 equality, 3 scale; a binary
# constraint's direction 0 none, 1 forward, 2 backward.

struct Variable {
    name
    value
    constraints = None
    determined_by = None
    mark = 0
    walk_strength = 6
    stay = True
    init(self) => { self.constraints = [] }
    remove_constraint(self, c) => {
        self.constraints.remove(c)
        if self.determined_by is c { self.determined_by = None }
    }
}

struct Constraint {
    kind
    strength
    v1
    v2
    scale
    offset
    direction = 0
    satisfied = False

    add_to_graph(self) => {
        self.v1.constraints.append(self)
        if self.kind <= 1 {
            self.satisfied = False
            return None
        }
        self.v2.constraints.append(self)
        if self.kind == 3 {
            self.scale.constraints.append(self)
            self.offset.constraints.append(self)
        }
        self.direction = 0
    }

    remove_from_graph(self) => {
        self.v1.remove_constraint(self)
        if self.kind <= 1 {
            self.satisfied = False
            return None
        }
        self.v2.remove_constraint(self)
        if self.kind == 3 {
            self.scale.remove_constraint(self)
            self.offset.remove_constraint(self)
        }
        self.direction = 0
    }

    is_satisfied(self) => {
        if self.kind <= 1 { return self.satisfied }
        self.direction != 0
    }

    is_input(self) => { self.kind == 1 }

    choose_method(self, mark) => {
        s = self.strength
        if self.kind <= 1 {
            out = self.v1
            self.satisfied = out.mark != mark and s < out.walk_strength
            return None
        }
        v1 = self.v1
        v2 = self.v2
        if v1.mark == mark {
            self.direction = if v2.mark != mark and s < v2.walk_strength { 1 } else { 0 }
        } else {
            if v2.mark == mark {
                self.direction = if v1.mark != mark and s < v1.walk_strength { 2 } else { 0 }
            } else {
                if v1.walk_strength > v2.walk_strength {
                    self.direction = if s < v1.walk_strength { 2 } else { 0 }
                } else {
                    self.direction = if s < v2.walk_strength { 1 } else { 0 }
                }
            }
        }
    }

    input(self) => {
        if self.direction == 1 { return self.v1 }
        self.v2
    }

    output(self) => {
        if self.kind > 1 and self.direction == 1 { return self.v2 }
        self.v1
    }

    mark_inputs(self, mark) => {
        if self.kind <= 1 { return None }
        self.input().mark = mark
        if self.kind == 3 {
            self.scale.mark = mark
            self.offset.mark = mark
        }
    }

    inputs_known(self, mark) => {
        if self.kind <= 1 { return True }
        i = self.input()
        i.mark == mark or i.stay or i.determined_by is None
    }

    mark_unsatisfied(self) => {
        self.satisfied = False
        self.direction = 0
    }

    execute(self) => {
        if self.kind == 2 {
            self.output().value = self.input().value
        } else {
            if self.kind == 3 {
                if self.direction == 1 {
                    self.v2.value = self.v1.value * self.scale.value + self.offset.value
                } else {
                    self.v1.value = (self.v2.value - self.offset.value) // self.scale.value
                }
            }
        }
    }

    recalculate(self) => {
        if self.kind <= 1 {
            out = self.v1
            out.walk_strength = self.strength
            out.stay = self.kind != 1
            if out.stay { self.execute() }
            return None
        }
        ihn = self.input()
        out = self.output()
        out.walk_strength = max(self.strength, ihn.walk_strength)
        stay = ihn.stay
        if self.kind == 3 { stay = stay and self.scale.stay and self.offset.stay }
        out.stay = stay
        if stay { self.execute() }
    }
}

struct Planner {
    current_mark = 0
    failures = 0

    new_mark(self) => {
        self.current_mark = self.current_mark + 1
        self.current_mark
    }

    satisfy(self, c, mark) => {
        c.choose_method(mark)
        if not c.is_satisfied() {
            if c.strength == 0 { self.failures = self.failures + 1 }
            return None
        }
        c.mark_inputs(mark)
        out = c.output()
        overridden = out.determined_by
        if overridden is not None { overridden.mark_unsatisfied() }
        out.determined_by = c
        if not self.add_propagate(c, mark) { self.failures = self.failures + 1 }
        out.mark = mark
        overridden
    }

    incremental_add(self, c) => {
        mark = self.new_mark()
        overridden = self.satisfy(c, mark)
        while overridden is not None { overridden = self.satisfy(overridden, mark) }
    }

    add_constraint(self, c) => {
        c.add_to_graph()
        self.incremental_add(c)
        c
    }

    incremental_remove(self, c) => {
        out = c.output()
        c.mark_unsatisfied()
        c.remove_from_graph()
        unsatisfied = self.remove_propagate_from(out)
        strength = 0
        while strength != 6 {
            for u in unsatisfied {
                if u.strength == strength { self.incremental_add(u) }
            }
            strength = strength + 1
        }
    }

    destroy_constraint(self, c) => {
        if c.is_satisfied() { self.incremental_remove(c) } else { c.remove_from_graph() }
    }

    add_constraints_consuming_to(self, v, coll) => {
        determining = v.determined_by
        for c in v.constraints {
            if c is not determining and c.is_satisfied() { coll.append(c) }
        }
    }

    add_propagate(self, c, mark) => {
        todo = [c]
        while len(todo) > 0 {
            d = todo.pop()
            if d.output().mark == mark {
                self.incremental_remove(c)
                return False
            }
            d.recalculate()
            self.add_constraints_consuming_to(d.output(), todo)
        }
        True
    }

    remove_propagate_from(self, out) => {
        out.determined_by = None
        out.walk_strength = 6
        out.stay = True
        unsatisfied = []
        todo = [out]
        while len(todo) > 0 {
            v = todo.pop()
            for c in v.constraints {
                if not c.is_satisfied() { unsatisfied.append(c) }
            }
            determining = v.determined_by
            for c in v.constraints {
                if c is not determining and c.is_satisfied() {
                    c.recalculate()
                    todo.append(c.output())
                }
            }
        }
        unsatisfied
    }

    make_plan(self, sources) => {
        mark = self.new_mark()
        plan = []
        todo = sources
        i = 0
        while i < len(todo) {
            c = todo[i]
            i = i + 1
            out = c.output()
            if out.mark != mark and c.inputs_known(mark) {
                plan.append(c)
                out.mark = mark
                self.add_constraints_consuming_to(out, todo)
            }
        }
        plan
    }

    extract_plan(self, constraints) => {
        sources = []
        for c in constraints {
            if c.is_input() and c.is_satisfied() { sources.append(c) }
        }
        self.make_plan(sources)
    }
}

run_plan = (plan) => {
    for c in plan { c.execute() }
}

chain_test = (n) => {
    planner = Planner()
    prev = None
    first = None
    last = None
    for i in range(n + 1) {
        v = Variable("v", 0)
        if prev is not None { planner.add_constraint(Constraint(2, 0, prev, v, None, None)) }
        if i == 0 { first = v }
        if i == n { last = v }
        prev = v
    }
    planner.add_constraint(Constraint(0, 3, last, None, None, None))
    edit = planner.add_constraint(Constraint(1, 2, first, None, None, None))
    plan = planner.extract_plan([edit])
    wrong = 0
    for i in range(100) {
        first.value = i
        run_plan(plan)
        if last.value != i { wrong = wrong + 1 }
    }
    planner.destroy_constraint(edit)
    wrong + planner.failures + last.value
}

change = (planner, v, new_value) => {
    edit = planner.add_constraint(Constraint(1, 2, v, None, None, None))
    plan = planner.extract_plan([edit])
    for k in range(10) {
        v.value = new_value
        run_plan(plan)
    }
    planner.destroy_constraint(edit)
}

projection_test = (n) => {
    planner = Planner()
    scale = Variable("scale", 10)
    offset = Variable("offset", 1000)
    src = None
    dst = None
    dests = []
    for i in range(n) {
        src = Variable("src", i)
        dst = Variable("dst", i)
        dests.append(dst)
        planner.add_constraint(Constraint(0, 4, src, None, None, None))
        planner.add_constraint(Constraint(3, 0, src, dst, scale, offset))
    }
    wrong = 0
    change(planner, src, 17)
    if dst.value != 1170 { wrong = wrong + 1 }
    change(planner, dst, 1050)
    if src.value != 5 { wrong = wrong + 1 }
    change(planner, scale, 5)
    for i in range(n - 1) {
        if dests[i].value != i * 5 + 1000 { wrong = wrong + 1 }
    }
    change(planner, offset, 2000)
    for i in range(n - 1) {
        if dests[i].value != i * 5 + 2000 { wrong = wrong + 1 }
    }
    wrong + planner.failures + dests[n - 2].value
}

main = () => {
    total = 0
    for k in range(200) {
        total = total + chain_test(100)
        total = total + projection_test(100)
    }
    print(total)
}

main()
