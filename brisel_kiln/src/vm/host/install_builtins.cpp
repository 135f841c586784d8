/*
 * Builds a standalone host whose globals map is filled from kBuiltinTable. install_builtins
 * creates the map, shares it between the host and a Builder, and walks the table once, with each
 * entry's source deciding how its value is made. The kiln module, the identity function and the
 * fold and spread dicts are made on first need and reused by later entries. Some failures only
 * leave an entry out and clear the exception; others end the build with null.
 */
#include "brisel_kiln/src/vm/host/install_builtins.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/ref.h"
#include "brisel_kiln/src/core/meta/brisel_meta.h"
#include "brisel_kiln/src/freeze/py_freeze.h"
#include "brisel_kiln/src/nd/declaration.h"
#include "brisel_kiln/src/runtime/frozen_namespace.h"
#include "brisel_kiln/src/vm/host/builtin_table.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"
#include "brisel_kiln/src/vm/host/import_loader.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace install_builtins_detail {

using bind::Ref;

// Writes entries into the map it shares with the host. put and the helpers built on it answer
// false on failure and clear the exception, so a caller may ignore the result; put_value is for
// values already converted.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Globals> globals) : globals_(std::move(globals)) {}

  // Stores `v`; the map takes it over.
  void put_value(std::string_view name, Value v) {
    // A refused insert leaves v with this function, and a replaced value comes back owned by it;
    // either one has to be released here.
    auto previous = globals_->insert(name, v);
    if (!previous) {
      value_release(v);
    } else if (*previous) {
      value_release(**previous);
    }
  }

  // Converts and stores `obj` (borrowed); a failed conversion leaves the
  // entry out and drops its exception.
  bool put(std::string_view name, PyObject* obj) {
    // Null is accepted so that the result of a failed lookup or call can be passed straight in.
    if (!obj) {
      PyErr_Clear();
      return false;
    }
    std::optional<Value> v = value_from_py(obj);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    put_value(name, *v);
    return true;
  }

  // The attribute `attr` of `owner` stored under `name`; silent on failure.
  bool put_attr(std::string_view name, PyObject* owner, const char* attr) {
    if (!owner) return false;
    Ref value(PyObject_GetAttrString(owner, attr));
    return put(name, value.p);
  }

  // An entry of a dict made by run_builtin_text; silent on failure.
  bool put_item(std::string_view name, PyObject* dict) {
    std::string key(name);
    PyObject* value = PyDict_GetItemString(dict, key.c_str());  // borrowed
    if (!value) {
      PyErr_Clear();
      return false;
    }
    return put(name, value);
  }

 private:
  std::shared_ptr<Globals> globals_;
};

// "lambda f: f" evaluated in a fresh globals dict of its own.
PyObject* eval_identity() {
  Ref globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.p, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  Ref code(builtin_text_code(kIdentityText, Py_eval_input));
  if (!code) return nullptr;
  return PyEval_EvalCode(code.p, globals.p, globals.p);
}

// `META`: a new BriselMeta with main = True. Failures are fatal; a failed
// conversion becomes RuntimeError with the conversion's exception as its
// argument.
bool put_meta(Builder& b) {
  Ref meta(core::meta::new_brisel_meta());
  if (!meta || PyObject_SetAttrString(meta.p, "main", Py_True) < 0) return false;
  // Converted here and not through put, which would clear the exception that the caller has to
  // see.
  std::optional<Value> v = value_from_py(meta.p);
  if (!v) {
    PyObject* exc = PyErr_GetRaisedException();
    // PyErr_SetObject takes its own reference to exc, so the one from PyErr_GetRaisedException is
    // still dropped after it.
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_XDECREF(exc);
    return false;
  }
  b.put_value("META", *v);
  return true;
}

}  // namespace install_builtins_detail

std::unique_ptr<VMHost> install_builtins(PyObject* policy, std::uint64_t registry_id) {
  using namespace install_builtins_detail;
  auto globals = std::make_shared<Globals>();
  std::optional<HostOperators> ops = load_host_operators();
  if (!ops) return nullptr;
  auto host = std::make_unique<VMHost>(globals, std::move(*ops));
  Builder b(globals);

  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  Ref identity, kiln, fold, spread;
  bool kiln_tried = false;
  for (const BuiltinEntry& entry : kBuiltinTable) {
    const std::string name(entry.name);
    switch (entry.source) {
      case BuiltinSource::PythonBuiltin:
        b.put_attr(name, builtins.p, name.c_str());
        break;
      case BuiltinSource::VmConstant:
        // Any name other than None becomes a Bool: the comparison gives true for True and false
        // for False.
        b.put_value(name, name == "None" ? Value::nil() : Value::boolean(name == "True"));
        break;
      case BuiltinSource::IdentityLambda:
        // One evaluation for jit and pure: the same function, two handles.
        if (!identity) {
          identity.reset(eval_identity());
          if (!identity) {
            PyErr_Clear();
            // None marks a failed evaluation, so later identity entries are left out without
            // trying again.
            identity.reset(Py_NewRef(Py_None));
          }
        }
        if (identity.p != Py_None) b.put(name, identity.p);
        break;
      case BuiltinSource::Memoization: {
        Ref memo(PyImport_ImportModule("brisel.cachesys.memoization"));
        if (!memo) {
          PyErr_Clear();
          break;
        }
        b.put_attr(name, memo.p, "standalone_cached");
        break;
      }
      case BuiltinSource::KilnFunction:
        // kiln stays null after a failed import, so it is this flag that keeps later entries from
        // importing again.
        if (!kiln_tried) {
          kiln_tried = true;
          kiln.reset(PyImport_ImportModule("brisel._kiln"));
          if (!kiln) PyErr_Clear();
        }
        // Without the module's function, one made from its definition.
        if (!b.put_attr(name, kiln.p, name.c_str())) {
          // Reached also when kiln is null or the conversion failed. If this call fails too, put
          // clears its exception and the entry is left out.
          Ref fn(freeze::new_unbound_freeze_function(name.c_str()));
          b.put(name, fn.p);
        }
        break;
      case BuiltinSource::FoldText:
        if (!fold) {
          fold.reset(run_builtin_text(kFoldText));
          if (!fold) return nullptr;
        }
        b.put_item(name, fold.p);
        break;
      case BuiltinSource::SpreadText:
        if (!spread) {
          spread.reset(run_builtin_text(kSpreadText));
          if (!spread) return nullptr;
        }
        b.put_item(name, spread.p);
        break;
      case BuiltinSource::Meta:
        if (!put_meta(b)) return nullptr;
        break;
      case BuiltinSource::NdConstants:
      case BuiltinSource::RuntimeConstants: {
        Ref ns(entry.source == BuiltinSource::NdConstants ? nd::new_nd_namespace() : runtime::make_runtime_namespace());
        if (!ns) return nullptr;
        b.put(name, ns.p);
        break;
      }
      case BuiltinSource::ImportLoader: {
        Ref proxy(new_watching_globals_proxy(globals, registry_id));
        if (!proxy) return nullptr;
        Ref loader_ns(run_builtin_text(kLoaderText));
        if (!loader_ns) return nullptr;
        Ref make;
        int found = PyDict_GetItemStringRef(loader_ns.p, "_make_brs_loader", &make.p);
        if (found < 0) return nullptr;
        // Zero means the key is missing with no exception set, so one is raised here for the
        // caller that gets null.
        if (found == 0) {
          PyErr_SetString(PyExc_RuntimeError, "missing _make_brs_loader");
          return nullptr;
        }
        Ref brs_loader(PyObject_CallOneArg(make.p, proxy.p));
        if (!brs_loader) return nullptr;
        PyObject* loader = create_import_loader(globals, policy, brs_loader.p, registry_id);
        if (!loader) return nullptr;
        // The host keeps the new reference; the put below only borrows loader.
        host->import_loader = loader;
        b.put(name, loader);
        break;
      }
    }
  }
  // The host takes a reference of its own and the caller keeps the one it passed; a null policy
  // stays null.
  host->policy = Py_XNewRef(policy);
  return host;
}

}  // namespace brisel::kiln::vm
