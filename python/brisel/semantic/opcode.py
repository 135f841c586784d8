"""The IR operation codes as the native modules read them by name.

Member values are the IR opcode numbers (1 to 80) of the native core.
"""

from enum import IntEnum

_NAMES = """
ADD SUB MUL FLOORDIV MOD POW NEG POS EQ NE LT LE GT GE NOT BAND BOR BXOR BNOT LSHIFT RSHIFT
GETATTR SETATTR GETITEM SETITEM BROADCAST ND_RECURSION ND_MAP ND_EMPTY_TOPOS NOP BREAKPOINT DIV
TRUEDIV AND OR IN NOT_IN IS IS_NOT NULL_COALESCE SLICE LIST_LITERAL TUPLE_LITERAL SET_LITERAL
DICT_LITERAL FSTRING PUSH POP PUSH_PEEK OP_IF OP_WHILE OP_FOR OP_MATCH OP_BLOCK OP_RETURN
OP_BREAK OP_CONTINUE OP_TRY OP_RAISE EXC_INFO CALL OP_LAMBDA FN_DEF SET_LOCALS OP_STRUCT
TRAIT_DEF ENUM_DEF PRAGMA TYPE_OF GLOBALS LOCALS UNION_DEF ADD_INT ADD_FLOAT SUB_INT SUB_FLOAT
MUL_INT MUL_FLOAT DIV_FLOAT CHECK_RETURN
""".split()

OpCode = IntEnum("OpCode", [(name, number) for number, name in enumerate(_NAMES, start=1)],
                 module=__name__)

# The operations whose handlers, when they come from a Registry's
# `internals` map, receive their operands unevaluated.
CONTROL_FLOW_OPS = frozenset({
    OpCode.OP_IF, OpCode.OP_WHILE, OpCode.OP_FOR, OpCode.OP_MATCH, OpCode.OP_BLOCK, OpCode.OP_RETURN,
    OpCode.OP_BREAK, OpCode.OP_CONTINUE, OpCode.OP_TRY, OpCode.OP_RAISE, OpCode.OP_LAMBDA, OpCode.FN_DEF,
})

__all__ = ["OpCode", "CONTROL_FLOW_OPS"]
