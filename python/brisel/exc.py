"""Exception classes that the native modules raise."""


class BriselNameError(Exception):
    """A name that no scope binds.

    Raised with the message alone, or with the unbound name and the names
    suggested in its place (`suggestions`, a list).
    """

    def __init__(self, message, suggestions=None):
        super().__init__(message)
        self.suggestions = list(suggestions) if suggestions else []


class BriselPragmaError(Exception):
    """A pragma that cannot be applied."""


class BriselWeirdError(Exception):
    """A failure that should not happen."""


class BriselTypeError(TypeError):
    """A value of the wrong kind met by the tree-walking executor (a target
    that cannot take a value apart, ...)."""


class BriselRuntimeError(RuntimeError):
    """A failure of a running program in the tree-walking executor, and the
    carrier of the values a program raises."""
