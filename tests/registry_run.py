"""Runs a program's text on a tree-walking Registry: the front end lowers it
to Op nodes and the registry evaluates them in order, as the executor does."""

import brisel._kiln as kiln


def run(reg, source):
    """The value of the program's last statement (None for an empty one)."""
    pipeline = kiln.Pipeline()
    pipeline.prepare(source)
    value = None
    for node in pipeline.prepared_ir_to_op():
        value = reg.exec_stmt(node)
    return value
