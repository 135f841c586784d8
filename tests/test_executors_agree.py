"""Every program under tests/programs gives the same outcome on the VM
(Pipeline.execute) and on the tree-walking executor (the package's
`Brisel.execute_tree`, what `python -m brisel run -x ast` runs): the same
value of the same type, or an error whose first line is the same.

A program that differs for a reason the language leaves to each executor
is listed in DIFFERENCES with the rule that decides it; the mark is strict,
so an entry goes once the two agree. The command line itself is tried once
at the end with a `match` program, and every bench program runs at a
small size on both."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import brisel._kiln as kiln
from brisel.interpreter import Brisel

PROGRAMS_DIR = Path(__file__).parent / "programs"
PROGRAMS = sorted(PROGRAMS_DIR.rglob("*.brs"))

# A failed item read or store on a Python object: the VM's host operation
# raises RuntimeError with the Python error's text, the tree-walker's
# subscript lets the Python error itself out (IndexError, KeyError).
ITEM_ERRORS = "a failed item read or store: RuntimeError with the Python error's text vs. that Python error"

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
    "functions/loop_closures_at_top_level": "a function made in a loop: the VM's captures that turn's loop "
                                            "variable, the tree-walker's reads the loop's one binding",
    "vm/closure_reads": "a captured None: the VM reads it as absent and falls back to the global, "
                        "the tree-walker's closure snapshot holds None",
    # Calls: the tree-walker binds arguments to parameters by its descriptors.
    "types/method_binding": "a missing method argument without a default: nil vs. 'Missing required argument'",
    "types/attribute_hint_not_the_name": "a missing struct attribute: the VM's error text vs. the struct type's "
                                         "AttributeError",
    # Item access.
    **{program: ITEM_ERRORS for program in [
        "vm/function_item_calls", "vm/item_errors_caught", "vm/item_handle_pairs", "vm/item_slot_reads",
        "vm/jit_list_items", "vm/list_item_groups", "vm/list_number_reads", "vm/list_small_int_moves",
        "vm/list_statement_groups", "vm/int_key_updates"]},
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
    "operators/logic_truth_of_collections": "`and`/`or` of an empty list: the VM's ToBool asks no Python object "
                                            "(true), the tree-walker's handlers take Python's truth test (false)",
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


# Operations the tree-walker has no handler for, with the reason none is
# needed. Every other operation has a built-in handler or one that the
# package's context installs.
NO_HANDLER = {
    "NOP": "never emitted by the front end",
    "FN_DEF": "never emitted by the front end (functions are lambdas bound by SET_LOCALS)",
    "BROADCAST": "the front end emits Broadcast nodes, which exec_stmt runs by their kind",
}


def test_every_operation_the_front_end_emits_has_a_handler():
    from brisel.semantic.opcode import OpCode
    interpreter = Brisel()
    internals = interpreter.registry.internals
    missing = []
    for op in OpCode:
        if op.name in NO_HANDLER or callable(internals.get(op)):
            continue
        for args in ((), (1, "int")):  # CHECK_RETURN's direct road needs its two operands
            try:
                interpreter.registry.exec_stmt(kiln.Op(int(op), args))
            except RuntimeError as e:
                if str(e).startswith("Unknown operation"):
                    continue
            except BaseException:
                pass
            break
        else:
            missing.append(op.name)
    assert missing == []


def run_both(tmp_path, main, files=(), argv=("run",)):
    for name, text in files:
        (tmp_path / name).write_text(text)
    program = tmp_path / "main.brs"
    program.write_text(main)
    out = []
    for executor in ("vm", "ast"):
        run = subprocess.run([sys.executable, "-m", "brisel", *argv, "-x", executor, str(program)],
                             capture_output=True, text=True, timeout=120, cwd=tmp_path)
        out.append((run.returncode, run.stdout, run.stderr))
    return out


def test_breakpoint_without_a_debugger_is_none(tmp_path):
    vm, tree = run_both(tmp_path, "b = breakpoint()\nfor i in range(2) { breakpoint() }\n[b, 1]\n")
    assert vm == tree == (0, "[None, 1]\n", "")


def test_relative_imports_and_meta_of_the_running_file(tmp_path):
    vm, tree = run_both(tmp_path, 'm = import(".helper")\nimport(".helper", "twice")\n'
                                  '[m.twice(2), twice(5), META.file.endswith("main.brs")]\n',
                        [("helper.brs", "twice = (x) => { x * 2 }\n")])
    assert vm == tree == (0, "[4, 10, True]\n", "")


def test_extension_hooks_receive_the_running_context(tmp_path):
    (tmp_path / "ext_mod.py").write_text(
        "__brisel_extension__ = {'name': 'ext'}\n"
        "def register(ctx):\n    ctx.globals['from_ext'] = 42\n")
    vm, tree = run_both(tmp_path, 'import("ext_mod")\n"loaded"\n')
    assert vm == tree and vm[0] == 0, (vm, tree)


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_nd_modes_give_the_results_of_sequential_mode(tmp_path, mode):
    fib = "fib = (n, recur) => { if n < 2 { n } else { recur(n - 1) + recur(n - 2) } }\n"
    program = f'pragma("nd_mode", "{mode}")\n' + fib + "d = ~~(fib)\n[[3, 7].[~~ fib], d(10)]\n"
    vm, tree = run_both(tmp_path, program)
    assert vm == tree == (0, "[[2, 13], 55]\n", ""), (vm, tree)



def test_a_programs_nd_mode_reaches_the_vm_from_the_command_line(tmp_path):
    program = ('threading = import("threading")\ntime = import("time")\n'
               "ident = (x) => {\n  time.sleep(0.01)\n  threading.get_ident()\n}\n"
               "main = threading.get_ident()\n"
               'pragma("nd_mode", "thread")\nids = range(8).[~> ident]\n'
               'pragma("nd_mode", "sequential")\nagain = range(8).[~> ident]\n'
               "[ids.count(ids[0]) < 8, again.count(main)]\n")
    vm, tree = run_both(tmp_path, program)
    # The VM's thread mode runs the elements on the pool's threads; the
    # tree-walker's scheduler runs its thread mode on the running thread.
    assert vm == (0, "[True, 8]\n", "") and tree == (0, "[False, 8]\n", ""), (vm, tree)


BENCH_DIR = Path(__file__).parent.parent / "bench" / "programs"

# Each bench program at a small size: its size constants, as the program
# writes them, and what the copy here writes instead (every occurrence), from
# the bench's own table. The bench's files stay as they are; a constant that
# is no longer in its program fails the test, so a changed program is not
# silently run at full size.
_sizes_spec = importlib.util.spec_from_file_location("bench_sizes", BENCH_DIR.parent / "sizes.py")
_sizes = importlib.util.module_from_spec(_sizes_spec)
_sizes_spec.loader.exec_module(_sizes)
BENCH_SMALL = {name: [(full, small) for full, small, _ in entries] for name, entries in _sizes.SIZES.items()}


def bench_id(path):
    return path.relative_to(BENCH_DIR).with_suffix("").as_posix()


BENCH_PROGRAMS = sorted(BENCH_DIR.rglob("*.brs"))


def test_every_bench_program_has_a_small_size():
    assert {bench_id(p) for p in BENCH_PROGRAMS} == set(BENCH_SMALL)


@pytest.mark.parametrize("path", [pytest.param(p, id=bench_id(p)) for p in BENCH_PROGRAMS])
def test_bench_programs_agree_at_a_small_size(tmp_path, path):
    source = path.read_text(encoding="utf-8")
    for full, small in BENCH_SMALL[bench_id(path)]:
        assert full in source, f"{bench_id(path)} no longer writes {full!r}"
        source = source.replace(full, small)
    vm, tree = run_both(tmp_path, source)
    assert vm[0] == 0 and vm[1] and not vm[2], vm
    assert tree == vm
