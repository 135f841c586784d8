"""A long chain of values freed at once (instances chained through lists,
dicts or fields, closures holding closures) frees in a loop, not down the
native stack: dropping it works on a thread with a small stack, from Python
and from the program itself."""

import gc
import threading

import pytest

import brisel._kiln as kiln

DEPTH = 20000

CHAINS = {
    "struct-list": "struct Node { val; rest }\nhead = Node(0, [])\nfor i in range(COUNT) { head = Node(i, [head]) }",
    "struct-dict": "struct Node { val; rest }\nhead = Node(0, {})\nfor i in range(COUNT) { head = Node(i, {\"next\": head}) }",
    "struct-struct": "struct Node { val; rest }\nhead = Node(0, None)\nfor i in range(COUNT) { head = Node(i, head) }",
    "closures": "mk = (prev) => { () => { prev } }\nhead = () => { 0 }\nfor i in range(COUNT) { head = mk(head) }",
}


def on_small_stack(work):
    failures = []

    def run():
        try:
            work()
        except BaseException as e:  # reported on the test's thread
            failures.append(e)

    old = threading.stack_size(2 << 20)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if failures:
        raise failures[0]


@pytest.mark.parametrize("name", sorted(CHAINS))
def test_a_long_chain_frees_on_a_small_stack(name):
    source = CHAINS[name].replace("COUNT", str(DEPTH))

    def dropped_by_python():
        p = kiln.Pipeline()
        p.execute(source)
        head = p.get_global("head")
        del p
        del head
        gc.collect()

    def dropped_by_the_program():
        p = kiln.Pipeline()
        p.execute(source + "\nhead = None")
        assert p.get_global("head") is None

    on_small_stack(dropped_by_python)
    on_small_stack(dropped_by_the_program)
