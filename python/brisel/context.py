"""The execution context of the tree-walking executor.

`Context` is the native `ContextBase` with what the package adds: the
runtime object that programs see as `brisel`, and, once a registry is set,
its lambda handler in the registry's operation map.
"""

from brisel._kiln import BriselRuntime, ContextBase


class Context(ContextBase):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.runtime = BriselRuntime()
        self.runtime._set_context(self)
        self.globals["brisel"] = self.runtime

    @property
    def _registry(self):
        return ContextBase._registry.__get__(self)

    @_registry.setter
    def _registry(self, registry):
        ContextBase._registry.__set__(self, registry)
        _install_lambda_hook(registry)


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
