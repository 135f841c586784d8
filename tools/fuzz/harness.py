"""What the fuzz targets do with each input (see fuzz_main.cpp).

run_programs: the input as program text through a fresh Pipeline.
run_code: the input as a code object (three bytes an instruction) run by a
fresh VM over a fixed table of constants and names.
run_toml: the input as a configuration file read by a ConfigManager (the
TOML reader and its checks).

Every outcome a program may have returns normally: a value, a Brisel error,
exit(),
MemoryError, the time budget running out. What only a fault inside the
native code produces (CPython's SystemError: an error raised without being
set, or set without being returned) ends the process, which libFuzzer
records with the input.
"""

import os
import signal
import sys
import tempfile
import types

import brisel._kiln as kiln

# A run may use this much processor time before the timer interrupts it (the
# VM polls for pending signals); libFuzzer's own -timeout catches a run that
# never polls. The timer counts system time too (a run that grows its memory
# spends much of it there); libFuzzer keeps the real-time timer and its
# SIGALRM for itself.
BUDGET_SECONDS = 1.0

CONSTANTS = (0, 1, -1, 2, 7, 2 ** 46, 2 ** 70, -(2 ** 70), 1.5, -0.0, float("nan"), "s", "",
             "{}", None, True, False, (1, 2), (), ("a", 1), b"x")
NAMES = ("x", "y", "len", "print", "range", "str", "__init__", "value")
NLOCALS = 6
MAX_INSTRUCTIONS = 512


_armed = False


def _on_alarm(signum, frame):
    # What Ctrl-C raises: the VM turns it into its uncatchable
    # interruption, so no handler of the program can swallow the budget.
    # A signal that lands once the run is over is not an overrun.
    if _armed:
        raise KeyboardInterrupt()


signal.signal(signal.SIGPROF, _on_alarm)
sys.stdout = open(os.devnull, "w")
sys.setrecursionlimit(10000)


def _opcode_count():
    """The VM's opcodes run from 1 without gaps; the constructor refuses the first past the end."""
    count = 0
    while True:
        try:
            _code_object([(count + 1, 0)])
        except ValueError:
            return count
        count += 1


def _code_object(bytecode):
    return kiln.CodeObject(tuple(bytecode), CONSTANTS, NAMES, NLOCALS,
                           tuple(f"v{i}" for i in range(NLOCALS)), {}, 0, (), "fuzz", (), -1)


OPCODES = _opcode_count()


def _bounded(run):
    global _armed
    _armed = True
    signal.setitimer(signal.ITIMER_PROF, BUDGET_SECONDS)
    try:
        # The budget can run out after `run` returns, before the timer is
        # disarmed: the outer handler takes that interruption too.
        try:
            run()
        finally:
            _armed = False
            signal.setitimer(signal.ITIMER_PROF, 0)
    except SystemError:
        raise
    except (Exception, SystemExit, KeyboardInterrupt):
        pass


def run_programs(data):
    source = data.decode("utf-8", "replace")
    _bounded(lambda: kiln.Pipeline().execute(source))


def run_code(data):
    bytecode = []
    for i in range(0, min(len(data) // 3, MAX_INSTRUCTIONS) * 3, 3):
        op, lo, hi = data[i], data[i + 1], data[i + 2]
        # A high byte of 0xFF asks for an argument near 2^32: the sizes no
        # compiler emits, which the VM must refuse without reserving them.
        arg = 0xFFFFFFFF - lo if hi == 0xFF else lo | (hi << 8)
        bytecode.append((op % OPCODES + 1, arg))
    try:
        code = _code_object(bytecode)
    except (ValueError, TypeError, OverflowError):
        return
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals={}))
    _bounded(lambda: vm.execute(code))


_toml_fd, _toml_path = tempfile.mkstemp(suffix=".toml")


def run_toml(data):
    os.ftruncate(_toml_fd, 0)
    os.pwrite(_toml_fd, data, 0)
    try:
        kiln.ConfigManager().load_file(_toml_path)
    except (ValueError, OSError, TypeError):
        pass
