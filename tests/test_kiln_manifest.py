"""Every registered class of brisel._kiln shows the surface its member table lists.

kiln_manifest.json lists all 86 classes: module, constructor signature,
flags (G cycle-collected, T thread-bound, S subclassable, D instance dict,
I reached only through instances), base, methods with their parameters,
properties, class attributes and protocols. A class that is registered must
show all of it; a class not built yet is named in NOT_BUILT below, and
registering it without removing it from there fails.
"""

import inspect
import json
import re
from pathlib import Path

import pytest

import brisel._kiln as kiln

MANIFEST = json.loads((Path(__file__).parent / "kiln_manifest.json").read_text())["classes"]

# The one place that names the classes not built yet. Remove a class here
# when it is registered: its whole member table is then required.
NOT_BUILT = {
    "Function",
    "Lambda",
    "NDParallelDecl", "NDParallelRecur",
}

def extension_context_type():
    """The type of what an extension hook receives, from a module that
    offers one."""
    import sys
    import types
    seen = []
    module = types.ModuleType("_manifest_probe_extension")
    module.__brisel_extension__ = {"register": lambda ctx: seen.append(type(ctx))}
    sys.modules[module.__name__] = module
    try:
        kiln.ImportLoader(kiln.Pipeline().globals())(module.__name__, protocol="py")
    finally:
        del sys.modules[module.__name__]
    return seen[0]


# Classes that are not module attributes (flag I) are reached through an
# instance that native code hands out; once built, each needs a way to get
# one here.
def _seq_iter_type():
    import types
    from vmasm import assemble
    vm = kiln.VM()
    vm.set_context(types.SimpleNamespace(globals={}))
    return type(vm.execute(assemble("LoadConst 0\nGetIter\nReturn", constants=([1],), name="it")))


def _plugin_bound_method_type():
    from plugin_build import load_http
    return type(load_http().new_obj().send)


INSTANCE_ONLY_TYPES = {
    "GlobalsProxy": lambda: type(kiln.Pipeline().globals()),
    "BriselEnumType": lambda: type(kiln.Pipeline().execute("enum Color { Red; Green }\nColor")),
    "SeqIter": _seq_iter_type,
    "ExtensionContextProxy": extension_context_type,
    "NativePluginBoundMethod": _plugin_bound_method_type,
    "CacheTypeIterator": lambda: type(iter(kiln.CacheType.AST)),
}

# How to make an instance of a built class whose constructor needs
# arguments, for the test of writable properties ("CallMember": ...).
# Classes whose constructor takes no required argument are called bare.
INSTANCES = {
    "Op": lambda: kiln.Op(1),
    # A registry holds its context weakly: the package's Context, not the bare base.
    "Registry": lambda: kiln.Registry(__import__("brisel.context").context.Context()),
    "Lvalue": lambda: kiln.Lvalue("x"),
    "Identifier": lambda: kiln.Identifier("x"),
    "Member": lambda: kiln.Member("m"),
    "CallMember": lambda: kiln.CallMember("m"),
    "Call": lambda: kiln.Call(len),
    "CacheType": lambda: kiln.CacheType.AST,
    "CacheKey": lambda: kiln.CacheKey("x", kiln.CacheType.AST),
    "CacheEntry": lambda: kiln.CacheEntry("k", 1, kiln.CacheType.AST),
    "SetAttrTarget": lambda: kiln.SetAttrTarget("b", []),
    "TreeNode": lambda: kiln.TreeSitterParser().parse("1", 0),
    "SourceMap": lambda: kiln.SourceMap(b"x = 1"),
    "DebugSession": lambda: kiln.DebugSession("x = 1"),
    "ParsedDebugCommand": lambda: kiln.parse_debug_command("b 1"),
    "Severity": lambda: kiln.Severity.Info,
    "Diagnostic": lambda: kiln.lint_code("x = 1 \n")[0],
    "CodeObject": lambda: kiln.CodeObject(((1, 0),), (), (), 0, (), {}, 0, (), "f", (), -1),
    "ClosureScope": lambda: kiln.ClosureScope({}),
    "VMFunction": lambda: kiln.VMFunction(kiln.CodeObject(((1, 0),), (), (), 0, (), {}, 0, (), "f", (), -1)),
    "BriselMethod": lambda: kiln.BriselMethod(len),
    "BoundBriselMethod": lambda: kiln.BriselMethod(len).__get__(object(), None),
    "ConfigSource": lambda: kiln.ConfigSource.ENV,
    "ConfigValue": lambda: kiln.ConfigValue(1, kiln.ConfigSource.CLI, None),
    "ModulePolicy": lambda: kiln.ModulePolicy("allow"),
    "PragmaType": lambda: kiln.PragmaType.Jit,
    "Pragma": lambda: kiln.Pragma(kiln.PragmaType.Optimize, "optimize", 3, {}),
    "NDRecur": lambda: kiln.NDRecur(None, None),
}
# Built classes with properties whose instances only native code that is
# not built yet hands out.
NO_INSTANCE_YET = {"IRNode", "BriselEnumVariant", "BriselStructType"}

PUBLISHED = sorted(n for n, c in MANIFEST.items() if "I" not in c["flags"])
INSTANCE_ONLY = sorted(n for n, c in MANIFEST.items() if "I" in c["flags"])

Py_TPFLAGS_DISALLOW_INSTANTIATION = 1 << 7
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

PROTOCOL_DUNDERS = {
    "repr": ["__repr__"],
    "str": ["__str__"],
    "hash": ["__hash__"],
    "rich comparison": ["__eq__", "__lt__"],
    "call": ["__call__"],
    "attribute lookup": ["__getattribute__"],
    "attribute assignment and deletion": ["__setattr__", "__delattr__"],
    "item lookup": ["__getitem__"],
    "item assignment and deletion": ["__setitem__", "__delitem__"],
    "length": ["__len__"],
    "iteration": ["__iter__"],
    "next item": ["__next__"],
    "membership": ["__contains__"],
    "truth value": ["__bool__"],
    "integer value": ["__int__"],
    "descriptor binding": ["__get__"],
}


def signature_pattern(params, first=None):
    """A regex for the text signature of `params` ("(a, b=...)"), where "..."
    stands for any default, with `$self`/`$cls` first when given."""
    inner = params[1:-1]
    parts = ([first] if first else []) + ([inner] if inner else [])
    text = "(" + ", ".join(parts) + ")"
    return "^" + re.escape(text).replace(re.escape("..."), ".+?") + "$"


def defines(cls, dunder):
    """True when `cls` or a base other than object defines `dunder` (the
    metaclass's own, such as type.__call__, does not count)."""
    for klass in cls.__mro__:
        if klass is object:
            return False
        if dunder in klass.__dict__:
            return klass.__dict__[dunder] is not None
    return False


def problems(cls, entry, base=None):
    """What `cls` lacks of its manifest `entry`, as a list of texts."""
    out = []
    name = entry.get("name", cls.__name__)

    def want(cond, text):
        if not cond:
            out.append(f"{name}: {text}")

    want(cls.__name__ == name and cls.__qualname__ == name, "name/qualname")
    want(cls.__module__ == entry["module"], f"__module__ {cls.__module__!r}")
    flags = entry["flags"]
    if entry["constructor"] is None:
        want(cls.__flags__ & Py_TPFLAGS_DISALLOW_INSTANTIATION, "callable without a constructor")
        want(cls.__text_signature__ is None, "text signature without a constructor")
    else:
        sig = cls.__text_signature__ or ""
        want(re.match(signature_pattern(entry["constructor"]), sig),
             f"constructor signature {sig!r}, want {entry['constructor']!r}")
    want(bool(cls.__flags__ & Py_TPFLAGS_BASETYPE) == ("S" in flags), "subclassable flag")
    want(bool(cls.__flags__ & Py_TPFLAGS_HAVE_GC) == ("G" in flags), "cycle-collection flag")
    want(("__dict__" in cls.__dict__) == ("D" in flags), "instance dict")
    want(cls.__weakrefoffset__ == 0, "weak references")
    want(cls.__bases__ == ((base,) if base is not None else (object,)), f"bases {cls.__bases__}")

    for m in entry["methods"]:
        raw = inspect.getattr_static(cls, m["name"], None)
        if raw is None:
            out.append(f"{name}: no method {m['name']}")
            continue
        kind = {"instance": "method_descriptor", "class": "classmethod_descriptor",
                "static": "staticmethod"}[m["binding"]]
        want(type(raw).__name__ == kind, f"{m['name']} is a {type(raw).__name__}, want {kind}")
        fn = raw.__func__ if isinstance(raw, staticmethod) else raw
        first = {"instance": "$self", "class": "$cls", "static": None}[m["binding"]]
        sig = getattr(fn, "__text_signature__", None) or ""
        want(re.match(signature_pattern(m["params"], first), sig),
             f"{m['name']} signature {sig!r}, want {m['params']!r}")
    for prop in entry["readonly"] + entry["readwrite"]:
        raw = inspect.getattr_static(cls, prop, None)
        want(type(raw).__name__ == "getset_descriptor", f"no property {prop}")
    for attr in entry["class_attributes"]:
        want(attr in cls.__dict__, f"no class attribute {attr}")
        if attr in cls.__dict__ and entry["constructor"] is None:
            want(isinstance(cls.__dict__[attr], cls), f"{attr} is not a {name}")
    for proto in entry["protocol"]:
        for dunder in PROTOCOL_DUNDERS.get(proto, [proto]):
            want(defines(cls, dunder), f"no {dunder} ({proto})")
    if "rich comparison" in entry["protocol"] and "hash" not in entry["protocol"]:
        want(cls.__hash__ is None, "hashable without a hash")
    return out


def test_manifest_holds_the_whole_catalogue():
    flags = "".join(c["flags"] for c in MANIFEST.values())
    assert len(MANIFEST) == 86 and len(PUBLISHED) == 80
    assert {f: flags.count(f) for f in "GTSDI"} == {"G": 14, "T": 9, "S": 4, "D": 1, "I": 6}
    assert sum(c["constructor"] is not None for c in MANIFEST.values()) == 55
    assert NOT_BUILT <= set(MANIFEST)
    assert not set(INSTANCE_ONLY_TYPES) & NOT_BUILT


@pytest.mark.parametrize("name", PUBLISHED)
def test_published_class(name):
    registered = hasattr(kiln, name)
    if name in NOT_BUILT:
        assert not registered, f"{name} is registered: remove it from NOT_BUILT"
        return
    assert registered and name in kiln.__all__
    entry = MANIFEST[name]
    base = getattr(kiln, entry["base"]) if entry["base"] else None
    assert problems(getattr(kiln, name), entry, base) == []


def an_instance(name):
    if name in INSTANCES:
        return INSTANCES[name]()
    if name in INSTANCE_ONLY_TYPES:
        return None
    return getattr(kiln, name)()


@pytest.mark.parametrize("name", sorted(n for n, c in MANIFEST.items()
                                        if (c["readonly"] or c["readwrite"]) and n not in NOT_BUILT))
def test_properties_are_read_only_or_writable_as_listed(name):
    """A read-only property refuses assignment; a read-write one takes back
    the value it gives."""
    if name in NO_INSTANCE_YET:
        return
    obj = an_instance(name)
    assert obj is not None, f"{name}: give a way to make an instance in INSTANCES"
    entry = MANIFEST[name]
    for prop in entry["readonly"]:
        with pytest.raises(AttributeError):
            setattr(obj, prop, getattr(obj, prop))
    for prop in entry["readwrite"]:
        value = getattr(obj, prop)
        setattr(obj, prop, value)
        assert getattr(obj, prop) == value, f"{name}.{prop}"


@pytest.mark.parametrize("name", INSTANCE_ONLY)
def test_instance_only_class(name):
    assert not hasattr(kiln, name) and name not in kiln.__all__
    if name in NOT_BUILT:
        return
    assert name in INSTANCE_ONLY_TYPES, f"{name} is built: give a way to reach its type"
    assert problems(INSTANCE_ONLY_TYPES[name](), MANIFEST[name]) == []


# The checker itself, against a class built on the binding layer outside the
# catalogue: a faithful entry passes and each kind of mismatch is reported.
PROBE_ENTRY = {
    "name": "Probe",
    "module": "brisel._kiln",
    "constructor": "(value=0, payload=...)",
    "flags": "G",
    "base": None,
    "methods": [
        {"name": "get", "params": "()", "binding": "instance"},
        {"name": "add", "params": "(amount, times=...)", "binding": "instance"},
        {"name": "gather", "params": "(*items)", "binding": "instance"},
    ],
    "readonly": ["value"],
    "readwrite": ["payload", "label"],
    "class_attributes": ["ZERO"],
    "protocol": ["repr"],
}


def test_checker_accepts_a_faithful_entry():
    from brisel import _kiln_bindtest as bt
    assert problems(bt.Probe, PROBE_ENTRY) == []
    open_entry = dict(PROBE_ENTRY, name="Open", constructor="(*_args, **_kwargs)", flags="GSD",
                      methods=[{"name": "tag", "params": "()", "binding": "instance"}],
                      readonly=[], readwrite=[], class_attributes=[], protocol=[])
    assert problems(bt.Open, open_entry) == []
    assert problems(bt.Derived, dict(open_entry, name="Derived", constructor="(tag=0)", flags="G"),
                    base=bt.Open) == []
    bound_entry = dict(open_entry, name="Bound", module="builtins", constructor="()", flags="T", methods=[
        {"name": "ping", "params": "()", "binding": "instance"},
        {"name": "drops", "params": "()", "binding": "static"},
        {"name": "make", "params": "()", "binding": "class"},
    ])
    assert problems(bt.Bound, bound_entry) == []
    assert problems(bt.Sealed, dict(bound_entry, name="Sealed", constructor=None, flags="", methods=[])) == []


@pytest.mark.parametrize("change, reported", [
    ({"module": "builtins"}, "__module__"),
    ({"constructor": "(value=0)"}, "constructor signature"),
    ({"constructor": None}, "without a constructor"),
    ({"flags": "GS"}, "subclassable"),
    ({"flags": ""}, "cycle-collection"),
    ({"flags": "GD"}, "instance dict"),
    ({"methods": [{"name": "add", "params": "(amount)", "binding": "instance"}]}, "add signature"),
    ({"methods": [{"name": "get", "params": "()", "binding": "static"}]}, "get is a method_descriptor"),
    ({"methods": [{"name": "missing", "params": "()", "binding": "instance"}]}, "no method missing"),
    ({"readonly": ["size"]}, "no property size"),
    ({"class_attributes": ["ONE"]}, "no class attribute ONE"),
    ({"protocol": ["call"]}, "no __call__"),
    ({"protocol": ["rich comparison"]}, "no __eq__"),
])
def test_checker_reports_mismatches(change, reported):
    from brisel import _kiln_bindtest as bt
    found = problems(bt.Probe, dict(PROBE_ENTRY, **change))
    assert any(reported in p for p in found), found
