"""Runs parsed programs on the native VM.

`VMExecutor(registry, context)` owns one native `VM` whose globals are the
context's `globals`; `execute(code)` compiles a parsed program (the IR that
`TreeSitterParser.parse(text, 3)` gives) with the native `Compiler` under the
name "<module>" and runs it there. The debugger reaches the native VM as
`executor.vm._vm`.
"""

import threading

from brisel import _kiln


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
        # thread (the debugger's) gets one of that thread for the run.
        # The registry of the creating thread is put back as it was, without
        # the lambda hook a context's setter installs (it would touch it here).
        own = _kiln.Registry(self.context)
        self.context._registry = own
        try:
            return self.vm._vm.execute(compiled)
        finally:
            if _kiln.ContextBase._registry.__get__(self.context) is own:
                _kiln.ContextBase._registry.__set__(self.context, self.registry)
