"""The C test plugins of the build that is staged (tests/plugins): one folder
per variant under the build's test_plugins/, each holding a libbrisel_http.so."""

import os
from pathlib import Path

import brisel._kiln as kiln

ROOT = Path(__file__).resolve().parent.parent


def plugin_dir(variant="http"):
    build = (ROOT / "python" / "brisel" / ".native-build").read_text().strip().lower()
    return ROOT / "build" / build / "test_plugins" / variant


def load_http(variant="http", loader=None):
    """The "http" module of the variant, imported through an ImportLoader
    with BRISEL_STDLIB_PATH naming the variant's folder alone."""
    loader = loader or kiln.ImportLoader(kiln.Pipeline().globals())
    saved = os.environ.get("BRISEL_STDLIB_PATH")
    os.environ["BRISEL_STDLIB_PATH"] = str(plugin_dir(variant))
    try:
        return loader("http")
    finally:
        if saved is None:
            del os.environ["BRISEL_STDLIB_PATH"]
        else:
            os.environ["BRISEL_STDLIB_PATH"] = saved
