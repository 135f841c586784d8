"""Stand-in for the package's IR node classes.

The native bridge (`ir_from_json` and the other IR-to-Python roads) looks
these names up here and calls them with positional arguments. Operations
and references are the native classes; the pattern classes are the native
ones of `brisel._kiln`, found when first asked for.
"""

from brisel import _kiln
from brisel._kiln import Op, Ref

_NATIVE = {"PatternLiteral", "PatternVar", "PatternWildcard", "PatternOr", "PatternTuple",
           "PatternEnum"}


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


def __getattr__(name):
    if name in _NATIVE:
        return getattr(_kiln, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

