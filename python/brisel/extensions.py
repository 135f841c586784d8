"""Extension hooks: a Python module whose `__brisel_extension__` is a dict
extends the runtime when it is imported. The import loader calls
`load_extension(module, context)`; the hook named by the dict's "register"
entry (or the module's own `register`) receives the context proxy, and the
module is recorded in `context._extensions` under the dict's "name" (or the
module's name)."""


def load_extension(module, context):
    info = module.__brisel_extension__
    register = info.get("register", getattr(module, "register", None))
    if register is not None:
        register(context)
    context._extensions[info.get("name", module.__name__)] = module
