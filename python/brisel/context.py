"""The execution context of the tree-walking executor.

`Context` is the native `ContextBase` with what the package adds: the
runtime object that programs see as `brisel`, the builtins, and, once a
registry is set, its lambda handler in the registry's operation map.
"""

import sys

from brisel._kiln import BriselRuntime, ContextBase, Pipeline


class Context(ContextBase):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.runtime = BriselRuntime()
        self.runtime._set_context(self)
        self.globals["brisel"] = self.runtime
        _install_builtins(self.globals)

    @property
    def _registry(self):
        return ContextBase._registry.__get__(self)

    @_registry.setter
    def _registry(self, registry):
        ContextBase._registry.__set__(self, registry)
        _install_lambda_hook(registry)


def _install_builtins(globals):
    """The names every program sees: the builtins a pipeline's host starts
    with, and `exit`, whose SystemExit ends the run with its code. Names
    already bound are kept."""
    pipeline = Pipeline()
    pipeline.execute("None")
    for name, value in pipeline.globals().items():
        globals.setdefault(name, value)
    globals.setdefault("exit", sys.exit)


def _install_lambda_hook(registry):
    """Lambdas have no built-in handler in the registry: map OP_LAMBDA to
    the registry's `_lambda`, unless a callable is already installed."""
    internals = getattr(registry, "internals", None)
    make_lambda = getattr(registry, "_lambda", None)
    if internals is None or make_lambda is None:
        return
    from brisel.semantic.opcode import OpCode
    if not callable(internals.get(OpCode.OP_LAMBDA)):
        internals[OpCode.OP_LAMBDA] = make_lambda
