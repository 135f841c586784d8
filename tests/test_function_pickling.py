"""Pickling and copying the tree-walking executor's functions and lambdas:
the process-wide registry they are rebuilt against, the pickle forms, the
let-rec self-binding, and round trips of functions made by real programs."""

import copy
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from brisel import _kiln as kiln
from brisel.context import Context
from brisel.semantic.opcode import OpCode as O
from registry_run import run

NO_REGISTRY = "No registry for pickle reconstruction. Call set_global_registry() first."


def run_isolated(code):
    """Runs `code` in a fresh interpreter (the registry cell is per process)
    and returns the lines it printed."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def new_registry():
    ctx = Context()
    reg = kiln.Registry(ctx)
    ctx._registry = reg
    # Lambda expressions of the front end become Lambda objects of this registry.
    reg.internals[O.OP_LAMBDA] = lambda params, body, *rest: kiln.Lambda(body, reg, params)
    return reg


@pytest.fixture(scope="module")
def reg():
    """The registry of this process's cell: set here unless another test
    module of the run set one first."""
    if kiln.get_global_registry() is None:
        kiln.set_global_registry(new_registry())
    registry = kiln.get_global_registry()
    assert isinstance(registry, kiln.Registry), "another test filled the registry cell with something else"
    return registry


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


ROUND_TRIPS = [pickled, copy.deepcopy]


# ---- the registry cell --------------------------------------------------------

def test_the_cell_starts_empty_and_keeps_its_first_registry():
    out = run_isolated("""
        import pickle
        from brisel import _kiln as kiln
        from brisel.context import Context
        print(kiln.get_global_registry() is None)
        a, b = kiln.Registry(Context()), kiln.Registry(Context())
        f = kiln.Function("f", ["x"], None, a)
        data = pickle.dumps(f)          # pickling needs no registry
        try:
            pickle.loads(data)
        except RuntimeError as e:
            print(e)
        print(kiln.set_global_registry(a) is None, kiln.set_global_registry(b) is None)
        print(kiln.get_global_registry() is a)
        g = pickle.loads(data)
        print(g.registry is a)
    """)
    assert out == ["True", NO_REGISTRY, "True True", "True", "True"]


@pytest.mark.parametrize("call", [
    "kiln._reconstruct_function('f', [], None, 'func_f_0')",
    "kiln._reconstruct_lambda(None, [], 'lambda_0')",
])
def test_reconstructing_before_registration_fails(call):
    out = run_isolated(f"""
        from brisel import _kiln as kiln
        try:
            {call}
        except RuntimeError as e:
            print(e)
    """)
    assert out == [NO_REGISTRY]


def test_a_first_registry_of_none_fills_the_cell_for_good():
    out = run_isolated("""
        from brisel import _kiln as kiln
        from brisel.context import Context
        kiln.set_global_registry(None)
        kiln.set_global_registry(kiln.Registry(Context()))
        print(kiln.get_global_registry() is None)
        try:
            kiln._reconstruct_lambda(None, [], 'lambda_0')
        except AttributeError as e:
            print("AttributeError", "ctx" in str(e))
    """)
    assert out == ["True", "AttributeError True"]


def test_module_functions_and_methods_have_their_signatures():
    assert kiln.set_global_registry.__text_signature__ == "(registry)"
    assert kiln.set_global_registry.__doc__ == "Set the global registry for pickle reconstruction."
    assert kiln.get_global_registry.__doc__ == "Get the global registry for pickle reconstruction."
    assert kiln._reconstruct_lambda.__text_signature__ == "(body, params, jit_func_id, closure_values=None)"
    assert kiln._reconstruct_function.__text_signature__ == "(name, params, body, jit_func_id)"
    assert kiln.Lambda.__setstate__.__doc__ == "Restore the let-rec self-binding after unpickling."


# ---- pickle forms ---------------------------------------------------------------

def test_the_pickle_forms(reg):
    body = kiln.Op(O.ADD, (kiln.Ref("a"), 1), None)
    f = kiln.Function("f", ("a",), body, reg)
    func, args = f.__reduce__()
    assert func is kiln._reconstruct_function and args == ("f", ["a"], body, f.jit_func_id)
    assert args[1] is f.params

    lam = kiln.Lambda(body, reg, ["a"])
    func, args, state = lam.__reduce__()
    assert func is kiln._reconstruct_lambda and args == (body, ["a"], lam.jit_func_id, None)
    assert state == []


@pytest.mark.parametrize("bad", [
    ("_reconstruct_function", (1, [], None, "id")),
    ("_reconstruct_function", ("f", [], None, 7)),
    ("_reconstruct_lambda", (None, [], 7)),
])
def test_reconstructors_want_text_names_and_identifiers(reg, bad):
    name, args = bad
    with pytest.raises(TypeError):
        getattr(kiln, name)(*args)


def test_a_reloaded_function_keeps_its_description_and_identifier(reg):
    # A body and descriptors as the front end makes them (the default is a node).
    other = new_registry()
    source = run(other, "add = (a, b = 5 * 2) => { a + b }\nadd")
    f = kiln.Function("add", source.params, source.body, other)
    for trip in ROUND_TRIPS:
        g = trip(f)
        assert type(g) is kiln.Function and g is not f
        assert (g.name, g.params, g.body, g.jit_func_id) == ("add", f.params, f.body, f.jit_func_id)
        assert g.registry is reg and g.closure_scope is not f.closure_scope
        assert g(1) == 11 and g(1, 2) == 3


# ---- the let-rec self-binding -------------------------------------------------------

def test_a_self_bound_lambda_reloads_under_each_of_its_names(reg):
    lam = kiln.Lambda(kiln.Ref("n"), reg, ["n"])
    lam.closure_scope["again"] = lam
    lam.closure_scope["other"] = 5
    lam.closure_scope["self"] = lam
    assert lam.__reduce__()[2] == ["again", ("other", 5), "self"]
    for trip in ROUND_TRIPS:
        new = trip(lam)
        assert new.closure_scope["again"] is new and new.closure_scope["self"] is new
        assert new.closure_scope["other"] == 5


@pytest.mark.parametrize("state", [None, {"f": 1}, ("f",)])
def test_setstate_ignores_what_is_not_a_list(reg, state):
    lam = kiln.Lambda(None, reg)
    lam.__setstate__(state)
    assert lam.closure_scope == {}


def test_setstate_stops_at_an_unhashable_name(reg):
    lam = kiln.Lambda(None, reg)
    with pytest.raises(TypeError):
        lam.__setstate__(["f", [], "g"])
    assert list(lam.closure_scope) == ["f"]


# ---- round trips of what programs make ---------------------------------------------------

@pytest.mark.parametrize("trip", ROUND_TRIPS, ids=["pickle", "deepcopy"])
def test_program_lambdas_survive_a_round_trip(reg, trip):
    run(reg, """
fact = (n) => { if n <= 1 { 1 } else { n * fact(n - 1) } }
make_adder = (k) => { return (x, step = 1) => { x * step + k } }
add3 = make_adder(3)
counter = (start) => {
  count = start
  return (by = 1) => { count = count + by; count }
}
tick = counter(10)
""")
    g = reg.ctx.globals
    fact, add3, tick = trip(g["fact"]), trip(g["add3"]), trip(g["tick"])
    assert fact(5) == 120 and fact.closure_scope["fact"] is fact  # recursion reaches the copy
    assert add3(4) == 7 and add3(4, step=2) == 11                  # captured k, a default
    assert tick() == 11 and tick(5) == 16                           # captured state goes on
    assert g["tick"]() == 11                                        # the original is its own


class ChainScope(dict):
    """A closure scope that also shows its bindings as `_symbols`, from which
    a lambda takes the closure values it sends with its pickle."""

    _parent = None


class ChainContext(Context):
    def capture_scope(self):
        scope = ChainScope(super().capture_scope())
        scope._symbols = {"y": 3, "mod": sys}
        return scope


def test_a_copy_restores_its_closure_values_into_its_own_closure(reg):
    sender = kiln.Registry(ChainContext())
    lam = kiln.Lambda(kiln.Ref("y"), sender)
    assert lam.__reduce__()[1][3] == {"y": 3}
    run(reg, "y = 100")
    for trip in ROUND_TRIPS:
        twin = trip(lam)
        # Rebuilt where the receiving program has its own y: that y stays.
        assert run(reg, "y") == 100 and twin.closure_scope["y"] == 3 and twin() == 3
    reg.ctx.push_scope()
    try:
        reg.ctx.locals._set_param("y", "local")
        twin = kiln._reconstruct_lambda(kiln.Ref("y"), [], "lambda_1", {"y": 3})
        assert reg.ctx.locals.get("y") == "local" and twin() == 3
    finally:
        reg.ctx.pop_scope()
    assert run(reg, "y") == 100


def test_lambdas_that_hold_each_other_copy_as_a_pair(reg):
    run(reg, """
pair = () => {
  ev = (n) => { if n == 0 { "even" } else { od(n - 1) } }
  od = (n) => { if n == 0 { "odd" } else { ev(n - 1) } }
  return ev
}
ev = pair()
""")
    for trip in ROUND_TRIPS:
        ev = trip(reg.ctx.globals["ev"])
        od = ev.closure_scope["od"]
        assert od.closure_scope["ev"] is ev and ev.closure_scope["ev"] is ev
        assert ev(7) == "odd" and od(7) == "even"


def test_unserialisable_captures_are_left_out(reg):
    run(reg, """
hold = (m, v) => { return () => { v } }
""")
    keep = reg.ctx.globals["hold"](sys, 7)
    func, args, state = keep.__reduce__()
    assert ("v", 7) in state and "m" not in {name for name, value in state}
    assert pickled(keep)() == 7


@pytest.mark.parametrize("values", [None, ["not", "a", "dict"]])
def test_closure_values_that_are_not_a_dict_set_nothing(reg, values):
    before = dict(reg.ctx.locals.items())
    lam = kiln._reconstruct_lambda(kiln.Ref("x"), ["x"], "lambda_1", values)
    assert lam.jit_func_id == "lambda_1" and lam.closure_scope == {}
    assert dict(reg.ctx.locals.items()) == before


def test_a_closure_value_under_a_name_that_is_not_text_fails(reg):
    with pytest.raises(TypeError):
        kiln._reconstruct_lambda(None, [], "lambda_1", {"a": 1, 2: "b"})
