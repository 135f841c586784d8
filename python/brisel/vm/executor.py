"""Runs parsed programs on the native VM.

`VMExecutor(registry, context)` owns one native `VM` whose globals are the
context's `globals`; `execute(code)` compiles a parsed program (the IR that
`TreeSitterParser.parse(text, 3)` gives) with the native `Compiler` under the
name "<module>" and runs it there. The debugger reaches the native VM as
`executor.vm._vm`.
"""

import threading

from brisel import _kiln


def program_import(argv=None):
    """An `import` for a program run with a Python context, made on the
    calling thread (a loader serves only the thread that made it), with the
    pipeline whose globals it reads: `argv` there is the program's
    import("sys").argv. The loader only watches those globals, so the
    pipeline must be kept as long as the loader is used."""
    pipeline = _kiln.Pipeline()
    if argv is not None:
        pipeline.set_global("argv", argv)
    pipeline.execute("None")
    return pipeline, pipeline.globals()["import"]


# The loaders made for runs on other threads, with their pipelines, kept for
# the process: a copy of the program's globals (the debugger console's
# evaluations make them) may hold a loader after its run, and one freed on
# a thread other than its own would be an error of the binding layer.
_THREAD_IMPORTS = []


class _VMHandle:
    """The executor's VM as the debugger sees it: `set_source` for error
    reports and `_vm`, the native VM itself."""

    def __init__(self, context):
        self._vm = _kiln.VM()
        self._vm.set_context(context)

    def set_source(self, source, filename):
        self._vm.set_source(source, filename)


class VMExecutor:
    def __init__(self, registry, context):
        self.registry = registry
        self.context = context
        self.vm = _VMHandle(context)
        self._thread = threading.get_ident()

    def compile(self, code):
        return _kiln.Compiler().compile(code, "<module>")

    def execute(self, code):
        compiled = self.compile(code)
        if threading.get_ident() == self._thread or self.registry is None:
            return self.vm._vm.execute(compiled)
        # A Registry serves only the thread that made it, and the VM reaches
        # the context's for broadcasts and lambdas: a program run on another
        # thread (the debugger's) gets one of that thread for the run, and
        # so does the `import` of its globals (with the program's argv).
        # The registry of the creating thread is put back as it was, without
        # the lambda hook a context's setter installs (it would touch it here).
        own = _kiln.Registry(self.context)
        self.context._registry = own
        names = self.context.globals
        kept = names.get("import")
        made = program_import(names.get("argv"))
        _THREAD_IMPORTS.append(made)
        names["import"] = made[1]
        try:
            return self.vm._vm.execute(compiled)
        finally:
            if names.get("import") is made[1]:
                names["import"] = kept
            if _kiln.ContextBase._registry.__get__(self.context) is own:
                _kiln.ContextBase._registry.__set__(self.context, self.registry)
