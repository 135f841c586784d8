"""A long chain of values freed at once (instances chained through lists,
dicts or fields, closures holding closures) frees in a loop, not down the
native stack: dropping it works on a thread with a small stack, from Python
and from the program itself."""

import gc

import pytest

import brisel._kiln as kiln
from small_stack import on_small_stack

DEPTH = 20000

CHAINS = {
    "struct-list": "struct Node { val; rest }\nhead = Node(0, [])\nfor i in range(COUNT) { head = Node(i, [head]) }",
    "struct-dict": "struct Node { val; rest }\nhead = Node(0, {})\nfor i in range(COUNT) { head = Node(i, {\"next\": head}) }",
    "struct-struct": "struct Node { val; rest }\nhead = Node(0, None)\nfor i in range(COUNT) { head = Node(i, head) }",
    "closures": "mk = (prev) => { () => { prev } }\nhead = () => { 0 }\nfor i in range(COUNT) { head = mk(head) }",
}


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

    on_small_stack(dropped_by_python, 2 << 20)
    on_small_stack(dropped_by_the_program, 2 << 20)
