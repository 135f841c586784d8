"""The broadcast fast-path case of the suite: a list of a million ints times
2 on the fast path and on the generic path, timed in one process by
brisel_broadcast_bench (built from broadcast_bench.cpp in the Release tree),
which prints the figures and the ratio."""

import os

from runtimes import section_output

TITLE = "broadcast fast path (xs.[* 2], 1,000,000 ints)"


def measure(root, timeout):
    """(text, fault): the bench's lines, or a line saying why there are none;
    fault is set when the two paths gave different lists."""
    exe = os.path.join(root, "build", "release", "bench", "brisel_broadcast_bench")
    if not os.access(exe, os.X_OK):
        return "n/a: brisel_broadcast_bench is not built (./dev build Release)", None
    return section_output("fastpath", [exe], timeout)
