"""A small assembler for VM test programs.

    code = assemble('''
        LoadConst 0          ; 42
        StoreLocal x
    loop:
        LoadLocal x
        JumpIfFalse done
        Jump loop
    done:
        Halt
    ''', constants=(42,), name="f")

One instruction per line: an opcode name as the VM spells it (`LoadConst`,
`JumpIfFalse`, ...), then an optional argument. An argument is a number, a
label defined elsewhere as `name:` (its instruction index), or for
LoadLocal/StoreLocal a local name (its slot, allocated in order of first
use) and for LoadScope/StoreScope/LoadGlobal/GetAttr/SetAttr a name (its
index in `names`, added in order of first use). `;` starts a comment.
"""

import os
import sys
import tempfile

import brisel._kiln as kiln


def _vm_opcodes():
    """The VM's opcode names and numbers, as the module itself spells them.

    `_kiln.OPCODES` publishes only part of the set, under other keys; the
    disassembly prints every member name. The codes run from 1 without gaps,
    so the constructor's refusal of a byte marks the end of the set, and one
    instruction of each code, disassembled, gives the names in code order.
    """
    def code_object(bytecode):
        return kiln.CodeObject(tuple(bytecode), (), (), 0, (), {}, 0, (), "opcodes", (), -1)

    count = 0
    while True:
        try:
            code_object([(count + 1, 0)])
        except ValueError:
            break
        count += 1
    code = code_object((n, 0) for n in range(1, count + 1))
    # The disassembly goes to the process's standard output, not sys.stdout.
    with tempfile.TemporaryFile() as out:
        sys.stdout.flush()
        saved = os.dup(1)
        try:
            os.dup2(out.fileno(), 1)
            code.disassemble()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        lines = out.read().decode("utf-8").splitlines()
    rows = lines[lines.index("  bytecode:") + 1:][:count]
    names = [row.split(":", 1)[1].split()[0] for row in rows]
    table = {name: number for name, (number, _) in zip(names, code.bytecode)}
    assert count > 0 and len(table) == count, "the disassembly did not name every opcode once"
    return table


# The VM's opcode numbers by member name (`LoadConst`, `JumpIfFalse`, ...).
OPCODES = _vm_opcodes()

_LOCAL_OPS = {"LoadLocal", "StoreLocal"}
_NAME_OPS = {"LoadScope", "StoreScope", "LoadGlobal", "GetAttr", "SetAttr"}


def parse(text):
    """The (opcode name, argument text or None) pairs and the label map."""
    program, labels = [], {}
    for raw in text.splitlines():
        line = raw.split(";", 1)[0].strip()
        while line and ":" in line.split()[0]:
            label, _, line = line.partition(":")
            label = label.strip()
            if label in labels:
                raise ValueError(f"label {label!r} defined twice")
            labels[label] = len(program)
            line = line.strip()
        if not line:
            continue
        parts = line.split()
        if parts[0] not in OPCODES:
            raise ValueError(f"unknown opcode {parts[0]!r}")
        if len(parts) > 2:
            raise ValueError(f"too many arguments: {raw.strip()!r}")
        program.append((parts[0], parts[1] if len(parts) > 1 else None))
    return program, labels


def assemble(text, constants=(), names=(), varnames=(), nargs=0, defaults=(), name="<test>",
             freevars=(), vararg_idx=-1, patterns=None, nlocals=None):
    """A CodeObject for the program `text`; `names`/`varnames` seed the tables."""
    program, labels = parse(text)
    names, varnames = list(names), list(varnames)

    def index_in(table, key):
        if key not in table:
            table.append(key)
        return table.index(key)

    bytecode = []
    for op, arg in program:
        if arg is None:
            value = 0
        elif arg.lstrip("-").isdigit():
            value = int(arg)
        elif arg in labels:
            value = labels[arg]
        elif op in _LOCAL_OPS:
            value = index_in(varnames, arg)
        elif op in _NAME_OPS:
            value = index_in(names, arg)
        else:
            raise ValueError(f"unknown label {arg!r}")
        bytecode.append((OPCODES[op], value))
    slotmap = {n: i for i, n in enumerate(varnames)}
    return kiln.CodeObject(tuple(bytecode), tuple(constants), tuple(names),
                           len(varnames) if nlocals is None else nlocals, tuple(varnames), slotmap,
                           nargs, tuple(defaults), name, tuple(freevars), vararg_idx, patterns)
