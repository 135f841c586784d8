"""Broadcasts and ND operations in the tree-walking executor: what a
broadcast operator means, its errors, the ND handlers and scheduler, and the
Registry methods through which the VM's Python-backed host hands over the
broadcasts and ND work of compiled code."""

import pytest

import brisel.exc
import brisel.nd
import brisel.nodes
from brisel import _kiln as kiln
from brisel.semantic.opcode import OpCode as O
from registry_run import run


class Ctx(kiln.ContextBase):
    """A context that takes new attributes, as the package's Context does."""


@pytest.fixture
def reg():
    r = kiln.Registry(Ctx())
    # Lambda expressions of the front end become Lambda objects of this registry.
    r.internals[O.OP_LAMBDA] = lambda params, body, *rest: kiln.Lambda(body, r, params)
    r.ctx._registry = r
    return r


def op(name, *args):
    return kiln.Op(getattr(O, name), args, None)


class Counted:
    """A node that counts its evaluations and gives `value`."""

    def __init__(self, value):
        self.value, self.count = value, 0
        self.node = kiln.Call(self._eval, ())

    def _eval(self):
        self.count += 1
        return self.value


# ---- broadcasts from source ---------------------------------------------------

@pytest.mark.parametrize("source, expected", [
    ("[1, 2, 3].[* 2]", [2, 4, 6]),                      # vector fast path
    ("[1.5, 2.5].[+ 1]", [2.5, 3.5]),
    ("[1, 2, 3, 4].[if > 2]", [3, 4]),
    ("tuple(1, 2, 3).[if > 1]", (2, 3)),
    ('["a", "b"].[+ "!"]', ["a!", "b!"]),                # generic path
    ("[[1, 2], [3]].[* 10]", [[10, 20], [30]]),          # nested
    ("[1, 2, 3].[+ [10, 20, 30]]", [11, 22, 33]),        # operand in step
    ("[1, -2].[abs]", [1, 2]),
    ("[1, 0].[not]", [False, True]),
    ("[1, 2, 3].[(x) => { x * x }]", [1, 4, 9]),
    ("f = (x) => { x > 1 }\n[1, 2, 3].[if f]", [2, 3]),
    ("[1, 2, 3].[[True, False, True]]", [1, 3]),         # a mask maps as a filter
    ("f = (x) => { x + 1 }\n[1, 2].[~> f]", [2, 3]),
    ("f = (x) => { x + 1 }\ntuple(1, 2).[~> f]", (2, 3)),
    ("f = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n[5, 10].[~~ f]", [5, 55]),
    ("~>([1, 2], (x) => { x * 3 })", [3, 6]),
])
def test_broadcast_programs(reg, source, expected):
    value = run(reg, source)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("target, operator, operand, is_filter, expected", [
    ([1, 0], "not", 5, False, [False, True]),    # a unary operator ignores the operand
    ([1, 0], "and", 7, False, [7, 0]),
    ([1, 0], "or", 7, False, [1, 7]),
    ([1, 0], "and", 1, True, [1]),
    ([1, 0], "and", 0, True, []),
    ([1, 0], "or", 0, True, [1]),
    ([1, -1], "~", None, True, [1]),             # ~-1 is 0
    ([1, 2, 3], ">=", 2, True, [2, 3]),
    ([], [], None, False, []),                   # an empty list is a mask
    ([1, 0], (True, False), None, False, [1]),
])
def test_operators_given_as_values(reg, target, operator, operand, is_filter, expected):
    assert reg._apply_broadcast(target, operator, operand, is_filter) == expected


@pytest.mark.parametrize("operator, operand, is_filter, error, message", [
    ("+", None, False, ValueError, "Binary operator '+' requires an operand"),
    ("-", None, False, ValueError, "Binary operator '-' requires an operand"),
    ("<", None, True, ValueError, "Filter operator '<' requires an operand"),
    ("and", None, False, ValueError, "Operator 'and' requires an operand"),
    ("or", None, True, ValueError, "Filter operator 'or' requires an operand"),
    ("~~", None, False, ValueError, "ND operator '~~' requires an operand (lambda or function)"),
    ("~>", None, False, ValueError, "ND operator '~>' requires an operand (function)"),
    ("<>", 1, False, ValueError, "Unknown broadcast operator: <>"),
    ("<>", 1, True, ValueError, "Unknown filter operator: <>"),
    ([True, 1], None, False, TypeError, "Mask must be a list or tuple of booleans, got list with non-boolean elements"),
    (5, None, False, TypeError, "Invalid broadcast operator: 5"),
    (5, 1, False, TypeError, "Invalid broadcast operator: 5"),
    ([True], None, True, TypeError, "Invalid filter condition: [True]"),
])
def test_operator_errors(reg, operator, operand, is_filter, error, message):
    with pytest.raises(error) as info:
        reg._apply_broadcast([1, 2], operator, operand, is_filter)
    assert str(info.value) == message


def test_a_global_callable_under_the_operator_text_wins(reg):
    reg.ctx.globals["*"] = lambda x: f"<{x}>"
    assert reg._apply_broadcast([1, 2], "*", 3) == ["<1>", "<2>"]
    reg.ctx.globals["+"] = 42  # not callable: the operator tables decide
    assert reg._apply_broadcast([1, 2], "+", 3) == [4, 5]


def test_an_operator_node_is_evaluated_once_whichever_rule_uses_it(reg):
    mask = Counted([True, False])
    assert reg._apply_broadcast(["a", "b"], mask.node) == ["a"] and mask.count == 1
    func = Counted(str.upper)
    assert reg._apply_broadcast(["a", "b"], func.node) == ["A", "B"] and func.count == 1
    assert reg._apply_broadcast(["a"], func.node, "unused") == ["A"] and func.count == 2
    cond = Counted(bool)
    assert reg._apply_broadcast(["", "b"], cond.node, None, True) == ["b"] and cond.count == 1


def test_pure_callables_are_registered_before_the_map(reg):
    seen = []

    def pure(x):
        seen.append(set(reg.ctx.pure_functions))
        return x

    pure.is_pure = True
    plain = lambda x: x  # noqa: E731
    assert reg._apply_broadcast([1], plain) == [1] and reg.ctx.pure_functions == set()
    assert reg._apply_broadcast([1], pure) == [1]
    assert seen == [{"pure"}]
    # A failing registration does not stop the broadcast.
    class Frozen:
        globals = {}
        pure_functions = frozenset()
    assert kiln.Registry(Frozen())._apply_broadcast([2], pure) == [2]


def test_apply_broadcast_arguments(reg):
    assert reg._apply_broadcast([-1, 2], "abs") == reg._apply_broadcast([-1, 2], "abs", None, False) == [1, 2]
    with pytest.raises(ValueError, match="^Binary operator '-' requires an operand$"):
        reg._apply_broadcast([1, 2], "-")
    with pytest.raises(TypeError) as info:
        reg._apply_broadcast([1], "+", 1, 1)
    assert info.value.__notes__ == ["while processing 'is_filter'"]
    assert reg._broadcast_map_helper([1, [2]], lambda x: -x) == [-1, [-2]]


def test_broadcast_nodes(reg):
    node = brisel.nodes.Broadcast(op("LIST_LITERAL", 1, 2), "*", op("ADD", 1, 2), False)
    assert reg.exec_stmt(node) == reg._handle_broadcast(node) == [3, 6]
    with pytest.raises(TypeError):
        reg.exec_stmt(brisel.nodes.Broadcast([1], "*", 2, 1))
    # The ND forms take the Op's first argument as the function; the operand is not evaluated.
    operand = Counted(1)
    nd = brisel.nodes.Broadcast((1, 2), op("ND_MAP", lambda x: x * 3), operand.node, False)
    assert reg.exec_stmt(nd) == (3, 6) and operand.count == 0


# ---- ND operations ---------------------------------------------------------------

def test_nd_map_operands(reg):
    f = lambda x: x + 1  # noqa: E731
    assert reg.exec_stmt(op("ND_MAP", None, None)) is brisel.nd.NDTopos.instance()
    assert reg.exec_stmt(op("ND_EMPTY_TOPOS")) is brisel.nd.NDTopos.instance()
    assert reg.exec_stmt(op("ND_MAP", op("ADD", 1, 2), None)) == 3
    two = kiln.Lambda(1, reg, ["a", "b"])
    assert reg.exec_stmt(op("ND_MAP", None, two)) is two  # no arity check
    assert reg.exec_stmt(op("ND_MAP", 4, f)) == 5
    order = []
    seen = lambda tag, v: kiln.Call(lambda: order.append(tag) or v, ())  # noqa: E731
    assert reg.exec_stmt(op("ND_MAP", seen("data", [1]), seen("func", f))) == [2]
    assert order == ["func", "data"]
    for name, message in [("ND_MAP", "nd_map requires 2 arguments: data_or_func, func_node"),
                          ("ND_RECURSION", "nd_recursion requires 2 arguments: data_or_seed, lambda_node")]:
        with pytest.raises(TypeError, match=f"^{message}$"):
            reg.exec_stmt(op(name, 1))


@pytest.mark.parametrize("source, message", [
    ("~~(5, (n) => { n })", "~~ expects a function with 2 parameters (value, recur), got 1"),
    ("~>(5, (a, b) => { a })", "~> expects a function with 1 parameters (value), got 2"),
])
def test_nd_arity(reg, source, message):
    with pytest.raises(brisel.exc.BriselTypeError) as info:
        run(reg, source)
    assert str(info.value) == message


def test_nd_recursion_from_source(reg):
    source = "fact = (n, recur) => { if n <= 1 { 1 } else { n * recur(n - 1) } }\n~~(6, fact)"
    assert run(reg, source) == 720
    # Callables that do not tell their parameter count pass the check.
    assert reg.execute_nd_recursion_py(3, lambda *args: args[0] * 2) == 6


def test_the_scheduler_is_built_from_the_settings_once(reg, monkeypatch):
    made = []

    class Scheduler:
        def __init__(self, workers, mode, memoize):
            made.append((workers, mode, memoize))
            self.mode = mode

        def execute_sync(self, seed, f):
            return ("sync", seed)

        def execute_thread(self, seed, f):
            return ("thread", seed)

    monkeypatch.setattr(brisel.nd, "NDScheduler", Scheduler)
    f = lambda v, recur: v  # noqa: E731
    ctx = Ctx()
    ctx.nd_scheduler = None
    ctx.nd_mode = "thread"
    r = kiln.Registry(ctx)
    assert r.execute_nd_recursion_py(1, f) == ("thread", 1)
    ctx.nd_mode = "process"
    assert r.execute_nd_recursion_py(2, f) == ("thread", 2)
    assert made == [(0, "thread", False)] and isinstance(ctx.nd_scheduler, Scheduler)

    # Settings that cannot be read take their defaults.
    class Bare:
        globals = {}
    bare = Bare()
    assert kiln.Registry(bare).execute_nd_recursion_py(3, f) == ("sync", 3)
    assert made[-1] == (0, "sequential", False) and isinstance(bare.nd_scheduler, Scheduler)
    bare.nd_scheduler.mode = 1
    with pytest.raises(TypeError, match="cannot be converted"):
        kiln.Registry(bare).execute_nd_recursion_py(3, f)


def test_execute_nd_map_py_checks_the_arity_before_mapping(reg):
    called = []
    two = kiln.Lambda(kiln.Call(lambda: called.append(1), ()), reg, ["a", "b"])
    with pytest.raises(brisel.exc.BriselTypeError, match=r"^~> expects a function with 1 parameters \(value\), got 2$"):
        reg.execute_nd_map_py([1, 2], two)
    assert called == []
    assert reg.execute_nd_map_py((1, 2), lambda x: x * 2) == (2, 4)


# ---- compiled code on the Python-backed host -------------------------------------

def test_vm_broadcasts_and_nd_work_run_through_the_context_registry():
    from brisel.context import Context
    ctx = Context()
    reg = kiln.Registry(ctx)
    ctx._registry = reg
    calls = []
    ctx.globals["shout"] = lambda s: calls.append(s) or s.upper()
    ctx.globals["inc"] = lambda x: x + 1
    vm = kiln.VM()
    vm.set_context(ctx)
    compile_ = lambda src: kiln.Compiler().compile(kiln.TreeSitterParser().parse(src, 3))  # noqa: E731
    assert vm.execute(compile_('["a", "b"].[shout]')) == ["A", "B"] and calls == ["a", "b"]
    assert vm.execute(compile_("[1, 2, 3].[* 2]")) == [2, 4, 6]
    assert vm.execute(compile_("[1, 2, 3, 4].[if > 2]")) == [3, 4]
    assert vm.execute(compile_("tuple(1, 2).[~> inc]")) == (2, 3)
    with pytest.raises(RuntimeError, match="Binary operator '\\+' requires an operand"):
        vm.execute(compile_("[1].[+]"))
