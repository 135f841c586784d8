"""Stand-in for the package's IR node classes.

The native bridge (`ir_from_json` and the other IR-to-Python roads) looks
these names up here and calls them with positional arguments. Operations,
references and patterns are the native classes of `brisel._kiln`.
"""

from brisel import _kiln
from brisel._kiln import (Op, PatternEnum, PatternLiteral, PatternOr, PatternTuple, PatternVar,
                          PatternWildcard, Ref, TailCall)


class BreakLoop(Exception):
    """Raised by `break`; the innermost loop consumes it."""


class ContinueLoop(Exception):
    """Raised by `continue`; the innermost loop consumes it."""


class ReturnValue(Exception):
    """Raised by `return` with its value; the function call consumes it."""

    def __init__(self, value=None):
        super().__init__(value)
        self.value = value


class Broadcast:
    """A broadcast node: target, operator, operand and whether it filters."""

    def __init__(self, target, operator, operand=None, is_filter=False):
        self.target = target
        self.operator = operator
        self.operand = operand
        self.is_filter = is_filter

    def __repr__(self):
        return f"<Broadcast {self.target!r} {self.operator!r} {self.operand!r} {self.is_filter!r}>"


def PatternStruct(name, variant, fields):
    """The bridge passes (name, variant, fields); the native class takes
    (name, fields, variant)."""
    return _kiln.PatternStruct(name, fields, variant)
