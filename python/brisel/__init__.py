"""Stand-in for the Brisel Python package.

Only what the native modules import and call lives here; the package proper is
not part of the native core.
"""

import os as _os

from brisel._version import __version__

# Developers building several trees at once point this at their own staged
# extension modules; normally the build writes them into this folder.
if _os.environ.get("BRISEL_NATIVE_DIR"):
    __path__.insert(0, _os.environ["BRISEL_NATIVE_DIR"])

__all__ = ["__version__", "Brisel"]


def __getattr__(name):
    # The interpreter class needs the native module; importing the package
    # alone must not.
    if name == "Brisel":
        from brisel.interpreter import Brisel
        return Brisel
    raise AttributeError(f"module 'brisel' has no attribute {name!r}")
