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

__all__ = ["__version__"]
