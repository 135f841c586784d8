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

import brisel._kiln as kiln

# The VM's opcode numbers, in order from 1.
OPCODE_NAMES = [
    "Add", "Sub", "Mul", "FloorDiv", "Mod", "Pow", "Neg", "Pos", "Eq", "Ne",
    "Lt", "Le", "Gt", "Ge", "Not", "BAnd", "BOr", "BXor", "BNot", "LShift",
    "RShift", "GetAttr", "SetAttr", "GetItem", "SetItem", "Broadcast",
    "NdRecursion", "NdMap", "NdEmptyTopos", "Nop", "Breakpoint", "Div", "In",
    "NotIn", "Is", "IsNot", "ToBool", "TypeOf", "LoadConst", "LoadLocal",
    "StoreLocal", "LoadScope", "StoreScope", "LoadGlobal", "PopTop", "DupTop",
    "RotTwo", "Jump", "JumpIfFalse", "JumpIfTrue", "JumpIfFalseOrPop",
    "JumpIfTrueOrPop", "JumpIfNone", "JumpIfNotNoneOrPop", "GetIter",
    "ForIter", "ForRangeInt", "ForRangeStep", "Call", "CallKw", "CallMethod",
    "TailCall", "Return", "MakeFunction", "BuildList", "BuildTuple",
    "BuildSet", "BuildDict", "BuildSlice", "FormatValue", "BuildString",
    "PushBlock", "PopBlock", "Break", "Continue", "MatchPattern",
    "MatchPatternVM", "MatchAssignPatternVM", "BindMatch", "MatchFail",
    "UnpackSequence", "UnpackEx", "MakeStruct", "MakeTrait", "MakeEnum",
    "Halt", "Exit", "Globals", "Locals", "SetupExcept", "SetupFinally",
    "PopHandler", "Raise", "CheckExcMatch", "LoadException", "ResumeUnwind",
    "ClearException", "MakeUnion", "PatchClosure", "CheckType", "AddInt",
    "AddFloat", "SubInt", "SubFloat", "MulInt", "MulFloat", "DivFloat",
    "CheckNominal", "CheckUnion", "CheckComposite", "CheckGeneric",
    "CheckCallable",
]
OPCODES = {name: i + 1 for i, name in enumerate(OPCODE_NAMES)}
assert len(OPCODES) == 112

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
