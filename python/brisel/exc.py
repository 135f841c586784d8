"""Exception classes that the native modules raise."""


class BriselPragmaError(Exception):
    """A pragma that cannot be applied."""


class BriselWeirdError(Exception):
    """A failure that should not happen."""
