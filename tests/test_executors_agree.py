"""Every program under tests/programs gives the same outcome on the VM
(Pipeline.execute) and on the tree-walking executor (the package's
`Brisel.execute_tree`, what `python -m brisel run -x ast` runs): the same
value of the same type, or an error whose first line is the same.

A program that differs for a reason the language leaves to each executor
is listed in DIFFERENCES with the rule that decides it; the mark is strict,
so an entry goes once the two agree. The command line itself is tried once
at the end with a `match` program."""

import subprocess
import sys
from pathlib import Path

import pytest

import brisel._kiln as kiln
from brisel.interpreter import Brisel

PROGRAMS_DIR = Path(__file__).parent / "programs"
PROGRAMS = sorted(PROGRAMS_DIR.rglob("*.brs"))

# program id -> why its outcome differs between the executors, and the rule
# that decides it.
DIFFERENCES = {
    # Names: the VM gives every name a function or block assigns a slot
    # that starts nil; the tree-walker's scope knows only names bound so
    # far, and a name first bound in a block frame goes with that frame.
    "functions/surplus_arguments": "a local read before its assignment: nil slot vs. the unbound-name error",
    "names/module_names_in_loops": "a name first bound in a loop body: nil after the loop vs. gone with the frame",
    "names/rebinding_and_repeats": "a name first bound in a while body: kept vs. gone with the loop's frame",
    "vm/block_slots": "a function local first bound in a loop body: nil slot vs. gone with the frame",
    "names/name_error": "the unbound-name error is the package's BriselNameError(name), not the VM's NameError text",
    "functions/definitions_in_sequence": "a function's write to a module name once bound to a function: the "
                                         "tree-walker's lands in the globals, the scope's own binding is read",
    "vm/closure_reads": "a captured None: the VM reads it as absent and falls back to the global, "
                        "the tree-walker's closure snapshot holds None",
    # Calls: the tree-walker binds arguments to parameters by its descriptors.
    "types/method_binding": "a missing method argument without a default: nil vs. 'Missing required argument'",
    "types/attribute_hint_not_the_name": "a missing struct attribute: the VM's error text vs. the struct type's "
                                         "AttributeError",
    # Depth: each call of the tree-walker nests several IR evaluations inside
    # the interpreter's recursion limit.
    "vm/call_entry_returns": "a recursion 2000 calls deep exceeds the interpreter's limit on the tree-walker",
    "vm/recursion_limit": "RecursionError is no kind of the builtin exception table the tree-walker's try "
                          "matches by, so no handler takes it; and 9000 calls exceed the interpreter's limit",
    # Callbacks: a failure inside a function Python called back.
    "functions/callbacks_nested_error": "the VM's RuntimeError carrying the failure vs. the tree-walker's "
                                        "exception itself",
    # Loops and broadcasts.
    "vm/for_store_slots": "a list that shrinks under `for`: the VM's indexed walk raises IndexError, "
                          "the tree-walker's iterator stops",
    "vm/item_fast_paths": "a list that grows under `for`: the VM walks the length it started with, "
                          "the tree-walker's iterator sees the new items",
    "operators/broadcasts": "`.[-]` without an operand: the broadcast operator table makes '+' and '-' always "
                            "binary on the tree-walker",
}

# Programs not run on the tree-walker at all, with the reason.
NOT_RUN = {
    "operators/huge_powers_and_shifts": "the tree-walker's integers are Python's, without the VM's digit limit: "
                                        "(2 ** 100) ** (2 ** 31) would be computed",
}


def program_id(path):
    return path.relative_to(PROGRAMS_DIR).with_suffix("").as_posix()


def vm_outcome(source):
    try:
        return "value", kiln.Pipeline().execute(source)
    except RuntimeError as e:
        return "error", str(e).split("\n", 1)[0]


def tree_outcome(source):
    interpreter = Brisel()
    interpreter.parse(source)
    try:
        return "value", interpreter.execute_tree()
    except Exception as e:
        return "error", f"{type(e).__name__}: {e}".split("\n", 1)[0]


def _param(path):
    pid = program_id(path)
    marks = [pytest.mark.xfail(strict=True, reason=DIFFERENCES[pid])] if pid in DIFFERENCES else []
    if pid in NOT_RUN:
        marks = [pytest.mark.skip(reason=NOT_RUN[pid])]
    return pytest.param(path, id=pid, marks=marks)


@pytest.mark.parametrize("path", [_param(p) for p in PROGRAMS])
def test_both_executors_agree(path):
    source = path.read_text(encoding="utf-8")
    vm, tree = vm_outcome(source), tree_outcome(source)
    assert tree == vm and type(tree[1]) is type(vm[1])


def test_differences_name_existing_programs():
    assert set(DIFFERENCES) | set(NOT_RUN) <= {program_id(p) for p in PROGRAMS}


def test_run_with_the_tree_walking_executor(tmp_path):
    program = tmp_path / "m.brs"
    program.write_text('f = (v) => { match v { (a, *r) if a > 0 => { f"{a}+{len(r)}" } _ => { "no" } } }\n'
                       "[f([1, 2, 3]), f([0]), f(7)]\n")
    run = subprocess.run([sys.executable, "-m", "brisel", "run", "-x", "ast", str(program)],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, "['1+2', 'no', 'no']\n", "")
    program.write_text("match 3 { 1 => { 1 } }\n")
    run = subprocess.run([sys.executable, "-m", "brisel", "run", "-x", "ast", str(program)],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (1, "BriselRuntimeError: No matching pattern\n")
