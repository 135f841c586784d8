"""Loading of language modules for the standalone host's `import` builtin.

The native `ImportLoader` resolves an import and hands a `.brs` file to the
host's `brs_loader`, which calls `ModuleLoader.load_brisel_module`. Each
module runs in a pipeline of its own: its functions keep seeing its own
globals, and its own imports are resolved from its directory. The importer
gets a module object with the module's public names (functions, structs,
values); the module's pipeline lives as long as that object. A module that
imports itself again while it runs (directly or through others) is refused.
"""

import os
import types

# threading.local itself, taken from the C module: every pipeline imports
# this module, and threading's own import would weigh on each start-up.
from _thread import _local

# The files whose modules are running on this thread, innermost last.
_loading = _local()


class ModuleLoader:
    def __init__(self, context):
        self.context = context

    def load_brisel_module(self, path, module_name=None):
        from brisel import _kiln

        with open(path, encoding="utf-8") as f:
            source = f.read()
        running = _loading.__dict__.setdefault("paths", [])
        key = os.path.realpath(path)
        if key in running:
            raise ImportError(f"circular import of module '{module_name or path}' ({path})", path=path)
        pipeline = _kiln.Pipeline()
        # The builtins are the first entries of a pipeline's globals; the
        # module's own names follow them.
        builtin_count = len(pipeline.globals().keys())
        pipeline.set_source_path(path)
        running.append(key)
        try:
            pipeline.execute(source)
        except RuntimeError as e:
            raise RuntimeError(f"error in module '{module_name or path}' ({path}):\n{e}") from None
        finally:
            running.pop()
        module = types.ModuleType(module_name or path)
        module.__file__ = path
        module.__brisel_pipeline__ = pipeline
        names = pipeline.globals()
        for name in list(names.keys())[builtin_count:]:
            if not name.startswith("_") and name != "META":
                setattr(module, name, names[name])
        return module

    def load_modules(self, names):
        """Loads the modules a configuration names for automatic import into
        the context's globals. An item is a module name, bound under that
        name, or "name:!", whose public names are bound one by one. The
        names are those of the package's standard modules (the import
        builtin's aliases, "io" for brisel.brisel_io)."""
        import importlib

        aliases = {"io": "brisel_io"}
        for item in names:
            name, _, mode = item.partition(":")
            module = importlib.import_module("brisel." + aliases.get(name, name))
            if mode == "!":
                for attr in dir(module):
                    if not attr.startswith("_"):
                        self.context.globals[attr] = getattr(module, attr)
            else:
                self.context.globals[name] = module
