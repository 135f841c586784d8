/*
 * Holds the ordered table of builtins, the Python source texts behind some of them, and the code
 * that turns such a text into a namespace. A text goes through a process-wide cache first, then
 * the build's marshalled code, and is compiled from source only when both fail. Running it fills a
 * fresh dict, which is the result handed to the caller. The cache and the build's table both know
 * a text by its address, so callers must pass the constants defined here, not copies of them.
 */
#include "brisel_kiln/src/vm/host/builtin_table.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cstddef>

namespace brisel::kiln::vm {

using S = BuiltinSource;

// The array size is fixed by kBuiltinCount: one entry too many does not compile, but a missing one
// leaves an empty name at the end. Change the counts in the header together with the rows.
const std::array<BuiltinEntry, kBuiltinCount> kBuiltinTable = {{
    {"abs", S::PythonBuiltin},
    {"min", S::PythonBuiltin},
    {"max", S::PythonBuiltin},
    {"range", S::PythonBuiltin},
    {"len", S::PythonBuiltin},
    {"int", S::PythonBuiltin},
    {"float", S::PythonBuiltin},
    {"str", S::PythonBuiltin},
    {"bool", S::PythonBuiltin},
    {"list", S::PythonBuiltin},
    {"dict", S::PythonBuiltin},
    {"tuple", S::PythonBuiltin},
    {"set", S::PythonBuiltin},
    {"complex", S::PythonBuiltin},
    {"sorted", S::PythonBuiltin},
    {"reversed", S::PythonBuiltin},
    {"enumerate", S::PythonBuiltin},
    {"zip", S::PythonBuiltin},
    {"map", S::PythonBuiltin},
    {"filter", S::PythonBuiltin},
    {"format", S::PythonBuiltin},
    {"repr", S::PythonBuiltin},
    {"ascii", S::PythonBuiltin},
    {"sum", S::PythonBuiltin},
    {"round", S::PythonBuiltin},
    {"isinstance", S::PythonBuiltin},
    {"hasattr", S::PythonBuiltin},
    {"getattr", S::PythonBuiltin},
    {"setattr", S::PythonBuiltin},
    {"print", S::PythonBuiltin},
    {"input", S::PythonBuiltin},
    {"open", S::PythonBuiltin},
    {"chr", S::PythonBuiltin},
    {"ord", S::PythonBuiltin},
    {"hex", S::PythonBuiltin},
    {"bin", S::PythonBuiltin},
    {"oct", S::PythonBuiltin},
    {"hash", S::PythonBuiltin},
    {"id", S::PythonBuiltin},
    {"callable", S::PythonBuiltin},
    {"iter", S::PythonBuiltin},
    {"next", S::PythonBuiltin},
    {"any", S::PythonBuiltin},
    {"all", S::PythonBuiltin},
    {"slice", S::PythonBuiltin},
    {"frozenset", S::PythonBuiltin},
    {"bytes", S::PythonBuiltin},
    {"bytearray", S::PythonBuiltin},
    {"memoryview", S::PythonBuiltin},
    {"object", S::PythonBuiltin},
    {"super", S::PythonBuiltin},
    {"staticmethod", S::PythonBuiltin},
    {"classmethod", S::PythonBuiltin},
    {"property", S::PythonBuiltin},
    {"vars", S::PythonBuiltin},
    {"dir", S::PythonBuiltin},
    {"Exception", S::PythonBuiltin},
    {"TypeError", S::PythonBuiltin},
    {"ValueError", S::PythonBuiltin},
    {"NameError", S::PythonBuiltin},
    {"IndexError", S::PythonBuiltin},
    {"KeyError", S::PythonBuiltin},
    {"AttributeError", S::PythonBuiltin},
    {"ZeroDivisionError", S::PythonBuiltin},
    {"RuntimeError", S::PythonBuiltin},
    {"MemoryError", S::PythonBuiltin},
    {"ArithmeticError", S::PythonBuiltin},
    {"LookupError", S::PythonBuiltin},
    {"True", S::VmConstant},
    {"False", S::VmConstant},
    {"None", S::VmConstant},
    {"jit", S::IdentityLambda},
    {"pure", S::IdentityLambda},
    {"cached", S::Memoization},
    {"freeze", S::KilnFunction},
    {"thaw", S::KilnFunction},
    {"fold", S::FoldText},
    {"reduce", S::FoldText},
    {"__brisel_spread_list", S::SpreadText},
    {"__brisel_spread_tuple", S::SpreadText},
    {"__brisel_spread_set", S::SpreadText},
    {"__brisel_spread_dict", S::SpreadText},
    {"META", S::Meta},
    {"ND", S::NdConstants},
    {"RUNTIME", S::RuntimeConstants},
    {"import", S::ImportLoader},
}};

// fold([1, 2, 3], 10, add) gives 16. reduce starts from the first item, so a single item comes
// back without f being called, and an empty input raises ValueError; "from None" keeps the inner
// StopIteration out of the traceback.
const char* const kFoldText = R"PY(
def fold(xs, init, f):
    acc = init
    for x in xs:
        acc = f(acc, x)
    return acc


def reduce(xs, f):
    it = iter(xs)
    try:
        acc = next(it)
    except StopIteration:
        raise ValueError("reduce() of empty sequence with no initial value") from None
    for x in it:
        acc = f(acc, x)
    return acc
)PY";

// Entries (False, 1) and (True, [2, 3]) build [1, 2, 3]. In the dict helper an unspread entry has
// three items, (False, key, value), and a later entry replaces an earlier one with the same key.
// The tuple helper calls the list helper by name, so both must live in the same namespace.
const char* const kSpreadText = R"PY(
def __brisel_spread_list(entries):
    import builtins
    out = builtins.list()
    for entry in entries:
        if entry[0]:
            out.extend(entry[1])
        else:
            out.append(entry[1])
    return out


def __brisel_spread_tuple(entries):
    import builtins
    return builtins.tuple(__brisel_spread_list(entries))


def __brisel_spread_set(entries):
    import builtins
    out = builtins.set()
    for entry in entries:
        if entry[0]:
            out.update(entry[1])
        else:
            out.add(entry[1])
    return out


def __brisel_spread_dict(entries):
    import builtins
    out = builtins.dict()
    for entry in entries:
        if entry[0]:
            out.update(entry[1])
        else:
            out[entry[1]] = entry[2]
    return out
)PY";

// Needs builtin_text_code with Py_eval_input: run as a module, the lambda would be evaluated and
// dropped.
const char* const kIdentityText = R"PY(lambda f: f)PY";

// Running the text only defines the factory; the imports wait until it is called. The returned
// function keeps one ModuleLoader alive in its closure and uses it for every load.
const char* const kLoaderText = R"PY(
def _make_brs_loader(globals_proxy):
    import types
    namespace = types.SimpleNamespace(globals=globals_proxy)
    from brisel.loader import ModuleLoader
    loader = ModuleLoader(namespace)

    def brs_loader(path, name):
        return loader.load_brisel_module(path, module_name=name)

    return brs_loader
)PY";

namespace {

// The code of each builtin text, compiled once per process: every pipeline
// runs the same few texts, and compiling them was most of what making a
// pipeline's builtins cost. Kept for the life of the process, as interned
// names are.
constexpr std::size_t kTextCacheSize = 5;
// A null text marks a free slot. The slot owns a reference to its code.
struct CompiledText {
  const char* text = nullptr;
  PyObject* code = nullptr;
};
CompiledText g_compiled_texts[kTextCacheSize];

// The build's code of `text` (new reference), or nullptr (no error set)
// when it has none or it does not read as a code object.
PyObject* built_code(const char* text) {
  // The table stores the address of each text constant, hence the extra dereference before
  // comparing pointers.
  for (const BuiltinTextCode* entry = kBuiltinTextCode; entry->text; ++entry) {
    if (*entry->text != text) continue;
    PyObject* code = PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(entry->data),
                                                    static_cast<Py_ssize_t>(entry->size));
    // Marshal data can also yield another kind of object, or null; both are dropped and the error
    // cleared so that the caller can compile the text instead.
    if (code && PyCode_Check(code)) return code;
    Py_XDECREF(code);
    PyErr_Clear();
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// `start` is used only when the text is compiled here; a cached or prebuilt code is returned as it
// is.
PyObject* builtin_text_code(const char* text, int start) {
  for (CompiledText& entry : g_compiled_texts) {
    if (entry.text == text) return Py_NewRef(entry.code);
  }
  PyObject* code = built_code(text);
  if (!code) code = Py_CompileString(text, "<string>", start);
  if (!code) return nullptr;
  // Takes the first free slot. With all five in use the code is still returned, just not kept.
  for (CompiledText& entry : g_compiled_texts) {
    if (!entry.text) {
      entry.text = text;
      // One reference stays with the slot, the other goes to the caller.
      entry.code = Py_NewRef(code);
      break;
    }
  }
  return code;
}

PyObject* run_builtin_text(const char* text) {
  PyObject* code = builtin_text_code(text, Py_file_input);
  if (!code) return nullptr;
  PyObject* ns = PyDict_New();
  // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so nothing is
  // released for it here.
  if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
    Py_XDECREF(ns);
    Py_DECREF(code);
    return nullptr;
  }
  // The same dict serves as globals and locals, so the functions defined by the text land where
  // they look each other up.
  PyObject* r = PyEval_EvalCode(code, ns, ns);
  Py_DECREF(code);
  if (!r) {
    Py_DECREF(ns);
    return nullptr;
  }
  // The value of running a module is of no use; the filled dict is the result.
  Py_DECREF(r);
  return ns;
}

}  // namespace brisel::kiln::vm
