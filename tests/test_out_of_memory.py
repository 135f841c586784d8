"""Running out of memory ends the operation with MemoryError and stores
nothing: a value that could not be converted never lands in a container as
None. Each case runs in a process of its own under an address-space limit."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

NATIVE_BUILD = pathlib.Path(__file__).resolve().parent.parent / "python" / "brisel" / ".native-build"

pytestmark = pytest.mark.skipif(
    NATIVE_BUILD.exists() and NATIVE_BUILD.read_text().strip() == "Asan",
    reason="the sanitizer runtime reserves more address space than the limit allows")

CHILD = textwrap.dedent("""
    import resource, sys
    import brisel._kiln as k
    p = k.Pipeline()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 1000 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit if hard < 0 else min(limit, hard), hard))
    try:
        p.execute(sys.argv[1])
        message = "no error"
    except Exception as e:
        message = type(e).__name__ + ": " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    box = p.get_global("box")
    items = list(box.items()) if isinstance(box, dict) else list(box)
    flat = [x for item in items for x in (item if isinstance(item, (tuple, list)) else (item,))]
    print(message.splitlines()[0])
    print(len(items) > 0, any(x is None for x in flat))
""")


@pytest.mark.parametrize("fill", [
    "box = dict()\nfor i in range(3 * 10 ** 7) { box[i] = i }",
    "box = []\nfor i in range(3 * 10 ** 7) { box.append(i * 2) }",
    "box = []\nfor i in range(3 * 10 ** 7) { box.append([i, i + 1]) }",
])
def test_a_failed_conversion_stores_nothing(fill):
    run = subprocess.run([sys.executable, "-c", CHILD, fill], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    first, verdict = run.stdout.splitlines()[-2:]
    assert "MemoryError" in first
    assert verdict == "True False"  # something was stored, and no None among it
