"""The broadcast fast-path case of the suite: a list of a million ints times
2 on the fast path and on the generic path, timed in one process by
brisel_broadcast_bench (built from broadcast_bench.cpp in the Release tree),
which prints the figures and the ratio."""

import os
import subprocess

from runtimes import error_line

TITLE = "broadcast fast path (xs.[* 2], 1,000,000 ints)"


def measure(root, timeout):
    """(text, fault): the bench's lines, or a line saying why there are none;
    fault is set when the two paths gave different lists."""
    exe = os.path.join(root, "build", "release", "bench", "brisel_broadcast_bench")
    if not os.access(exe, os.X_OK):
        return "n/a: brisel_broadcast_bench is not built (./dev build Release)", None
    try:
        proc = subprocess.run([exe], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"n/a: timed out after {timeout:g} s", None
    if proc.returncode != 0:
        reason = f"exit status {proc.returncode}: {error_line(proc.stderr)}"
        return f"n/a: {reason}", f"fastpath: {reason}"
    return proc.stdout.rstrip("\n"), None
