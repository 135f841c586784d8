"""Stand-in for the Brisel Python package.

Only what the native modules import and call lives here; the package proper is
not part of the native core.
"""

import os as _os

# Developers building several trees at once point this at their own staged
# extension modules; normally the build writes them into this folder.
if _os.environ.get("BRISEL_NATIVE_DIR"):
    __path__.insert(0, _os.environ["BRISEL_NATIVE_DIR"])

__all__ = ["__version__", "Brisel"]


def __getattr__(name):
    # The interpreter class needs the native module; importing the package
    # alone must not. The version is read at its first use: `run` never
    # needs it, and each module imported weighs on every start-up.
    if name == "Brisel":
        from brisel.interpreter import Brisel
        return Brisel
    if name == "__version__":
        from brisel._version import __version__
        return __version__
    raise AttributeError(f"module 'brisel' has no attribute {name!r}")
