"""Runs parsed programs on the native VM.

`VMExecutor(registry, context)` owns one native `VM` whose globals are the
context's `globals`; `execute(code)` compiles a parsed program (the IR that
`TreeSitterParser.parse(text, 3)` gives) with the native `Compiler` under the
name "<module>" and runs it there. The debugger reaches the native VM as
`executor.vm._vm`.
"""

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

    def compile(self, code):
        return _kiln.Compiler().compile(code, "<module>")

    def execute(self, code):
        return self.vm._vm.execute(self.compile(code))
