"""`Brisel`: the interpreter object of the stand-in package.

    b = Brisel()
    b.parse("x = 1\\nx + 1")     # keeps the analysed program in b.code
    b.execute()                  # 2, on the VM, with b.context.globals
    b.execute_tree()             # 2, on the tree-walking executor

`vm_mode` is kept for callers that set it (the debugger sets "on") and
selects nothing: the caller picks the executor by the method it calls.
"""

from brisel import _kiln
from brisel.context import Context


def _language_builtins():
    """The builtins a pipeline starts with, as Python objects."""
    names = {}
    pipeline = _kiln.Pipeline()
    pipeline.globals()  # makes the host with its builtins
    pipeline.export_globals(names)
    return names


class Brisel:
    def __init__(self):
        self.context = Context()
        for name, value in _language_builtins().items():
            self.context.globals.setdefault(name, value)
        registry_class = getattr(_kiln, "Registry", None)
        self.registry = registry_class(self.context) if registry_class is not None else None
        if self.registry is not None:
            # Broadcasts and lambdas of both executors reach the registry here.
            self.context._registry = self.registry
        self.vm_mode = "on"
        self.code = None

    def parse(self, text, optimize=True):
        """Parses and analyses `text` (raising on syntax and semantic
        errors) and keeps the program as Op nodes in `code`."""
        pipeline = _kiln.Pipeline()
        pipeline.set_optimize_enabled(optimize)
        pipeline.prepare(text)
        self.code = pipeline.prepared_ir_to_op()
        return self.code

    def execute(self):
        from brisel.vm.executor import VMExecutor
        return VMExecutor(self.registry, self.context).execute(self.code)

    def execute_tree(self):
        """Runs `code` statement by statement on the tree-walking executor;
        the last statement's value (None for none)."""
        value = None
        for node in self.code:
            value = self.registry.exec_stmt(node)
        return value
