"""The execution context of the tree-walking executor.

`Context` is the native `ContextBase` with what the package adds: the
runtime object that programs see as `brisel`, the builtins, the pragma
state of the run, and, once a registry is set, the handlers of the
operations the registry leaves to its operation map (lambdas, pragmas,
breakpoints).
"""

import sys

from brisel._kiln import BriselRuntime, ContextBase, Pipeline, Pragma, PragmaContext, PragmaType


class Context(ContextBase):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.pragma_context = PragmaContext()
        self.runtime = BriselRuntime(self.pragma_context)
        self.runtime._set_context(self)
        self.globals["brisel"] = self.runtime
        # The pipeline whose import loader serves this context: kept for the
        # context's life, so the loader's globals stay (selected names are
        # copied from them into the context's), and its META names the
        # running file for relative imports.
        self._import_pipeline = Pipeline()
        _install_builtins(self.globals, self._import_pipeline, self)

    def set_program_argv(self, argv):
        """The program's import("sys").argv."""
        self._import_pipeline.set_global("argv", argv)

    def set_source_path(self, path):
        """Names the running program's file: `META.file` of the program, and
        the directory its relative imports start from."""
        self._import_pipeline.set_source_path(path)
        self._import_pipeline.execute("None")
        self.globals["META"] = self._import_pipeline.globals().get("META")

    @property
    def _registry(self):
        return ContextBase._registry.__get__(self)

    @_registry.setter
    def _registry(self, registry):
        ContextBase._registry.__set__(self, registry)
        _install_lambda_hook(registry)
        _install_statement_hooks(registry, self)


def _install_builtins(globals, pipeline, context):
    """The names every program sees: the builtins a pipeline's host starts
    with, the `import` of that pipeline's live loader, and `exit`, whose
    SystemExit ends the run with its code. Names already bound are kept."""
    pipeline.execute("None")
    for name, value in pipeline.globals().items():
        if name == "import":
            value = _Import(pipeline, context)
        globals.setdefault(name, value)
    globals.setdefault("exit", sys.exit)


class _Import:
    """The `import` builtin of a context: the import loader of the context's
    pipeline, called with the same arguments. A selective or wild import
    binds its names into the loader's globals; they are copied from there
    into the context's, where the program reads its names."""

    def __init__(self, pipeline, context):
        self._pipeline = pipeline
        self._context = context
        self._loader = pipeline.globals().get("import")

    def __call__(self, spec, *names, **options):
        loaded = self._pipeline.globals()
        before = dict(loaded.items()) if options.get("wild") else None
        result = self._loader(spec, *names, **options)
        if result is not None:
            return result
        target = self._context.globals
        if before is not None:
            for name, value in loaded.items():
                if name not in before or before[name] is not value:
                    target[name] = value
        for item in names:
            if isinstance(item, str):
                bound = item.partition(":")[2] or item
                target[bound] = loaded.get(bound)
        return None

    def __repr__(self):
        return repr(self._loader)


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


# What a pragma's settings change on the context, as the REPL pushes them.
_PUSHED_SETTINGS = (("tco_enabled", bool), ("jit_enabled", bool), ("jit_all", bool), ("nd_mode", str),
                    ("nd_workers", int), ("nd_memoize", bool), ("nd_batch_size", int))


def _install_statement_hooks(registry, context):
    """`pragma(...)` applies its pragma to the context's pragma state from
    that point of the run, as the program's later statements see it (an ND
    mode chooses the scheduler of the broadcasts after it); `breakpoint()`
    is None, as on the VM without a debugger. Callables already installed
    are kept."""
    internals = getattr(registry, "internals", None)
    if internals is None:
        return
    from brisel.semantic.opcode import OpCode

    def pragma(directive, value=None, *_, **options):
        name = directive.lower()
        kind = getattr(PragmaType, name.upper(), PragmaType.UNKNOWN)
        context.pragma_context.add(Pragma(kind, name, value, dict(options)))
        for setting, convert in _PUSHED_SETTINGS:
            setattr(context, setting, convert(getattr(context.pragma_context, setting)))
        # The next ND operation makes its scheduler from the new settings.
        context.nd_scheduler = None
        return None

    def breakpoint_():
        return None

    for op, handler in ((OpCode.PRAGMA, pragma), (OpCode.BREAKPOINT, breakpoint_)):
        if not callable(internals.get(op)):
            internals[op] = handler
