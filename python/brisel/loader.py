"""Module loading for the standalone host's `import` builtin.

`ImportLoader` imports Python modules by dotted name or by the path of a
`.py` file; `.brs` paths go to the host's `brs_loader`. `ModuleLoader`
loads language modules into the globals it is given; it needs the compile
pipeline, which this package does not provide, so it raises ImportError.
"""

import importlib
import importlib.util
import os


class ModuleLoader:
    def __init__(self, context):
        self.context = context

    def load_brisel_module(self, path, module_name=None):
        raise ImportError(f"cannot load Brisel module {module_name or path!r} from {path!r}: "
                          "this loader imports Python modules only", name=module_name, path=path)


class ImportLoader:
    def __init__(self, globals_proxy, policy, brs_loader):
        self.globals_proxy = globals_proxy
        self.policy = policy
        self.brs_loader = brs_loader

    def __call__(self, spec, name=None):
        if spec.endswith(".brs"):
            return self.brs_loader(spec, name or os.path.splitext(os.path.basename(spec))[0])
        if spec.endswith(".py"):
            module_name = name or os.path.splitext(os.path.basename(spec))[0]
            found = importlib.util.spec_from_file_location(module_name, spec)
            if found is None or found.loader is None:
                raise ImportError(f"cannot import {spec!r}", path=spec)
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
            return module
        return importlib.import_module(spec)
