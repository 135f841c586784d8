"""`Brisel`: the interpreter object of the stand-in package.

    b = Brisel()
    b.parse("x = 1\\nx + 1")     # keeps the analysed program in b.code
    b.execute()                  # 2, on the VM, with b.context.globals

Only the VM executor is here: `vm_mode` is kept for callers that set it
(the debugger sets "on") and selects nothing else.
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
        self.vm_mode = "on"
        self.code = None

    def parse(self, text):
        """Parses and analyses `text` (raising on syntax and semantic
        errors) and keeps the program as Op nodes in `code`."""
        pipeline = _kiln.Pipeline()
        pipeline.prepare(text)
        self.code = pipeline.prepared_ir_to_op()
        return self.code

    def execute(self):
        from brisel.vm.executor import VMExecutor
        return VMExecutor(self.registry, self.context).execute(self.code)
