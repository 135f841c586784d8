/*
 * Turns a call on a struct type's Python object into a finished instance or an initialiser frame
 * to enter. The type pointer is looked up in the VM's index, the arguments become owned vectors,
 * and call_struct_type does the matching and the construction.
 */
#include "brisel_kiln/src/vm/ops/struct_calls.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"

namespace brisel::kiln::vm {

CallResult construct_at_call_site(VM& vm, const Host&, PyObject* type, std::span<const Value> args,
                                  PyObject* keywords, const std::function<void(Value)>& push) {
  StructRegistry* registry = vm.struct_registry.get();
  std::vector<Value> positional(args.begin(), args.end());
  auto it = vm.struct_type_index.find(type);
  if (it == vm.struct_type_index.end()) {
    release_owned_values(positional, registry);
    return unexpected(VMError::runtime_error("WeirdError: callee is not a struct type of this VM"));
  }
  // Keyword arguments arrive as the dict the general call path built; the
  // constructor takes their values with a tuple of their names.
  std::vector<Value> kw_values;
  PyRef names(nullptr);
  if (keywords && PyDict_GET_SIZE(keywords) > 0) {
    names.reset(PyTuple_New(PyDict_GET_SIZE(keywords)));
    if (!names.get()) {
      release_owned_values(positional, registry);
      return unexpected(vm_error_from_pending_pyerr());
    }
    Py_ssize_t pos = 0;
    Py_ssize_t i = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends the key, so it gets a reference of its own, which PyTuple_SET_ITEM then
    // takes over. Names and values grow in the same order: names[k] belongs to kw_values[k].
    while (PyDict_Next(keywords, &pos, &key, &value)) {
      PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(key));
      std::optional<Value> v = value_from_py(value);
      if (!v) {
        release_owned_values(positional, registry);
        release_owned_values(kw_values, registry);
        return unexpected(vm_error_from_pending_pyerr());
      }
      kw_values.push_back(*v);
    }
  }
  // From here call_struct_type owns both vectors and releases them when it fails. A null names
  // pointer selects its purely positional route.
  BRISEL_TRY(call, call_struct_type(vm, it->second, std::move(positional), std::move(kw_values), names.get(), push));
  CallStep step;
  if (call.init_entered) step.entered = true;
  else step.result = call.instance;
  return step;
}

}  // namespace brisel::kiln::vm
