#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "brisel_kiln/src/vm/frame/py_code_object.h"
#include "brisel_kiln/src/vm/plugin_values.h"
#include "brisel_kiln/src/vm/py_interop/code_from_finished.h"

namespace brisel::kiln::vm {

namespace {

// Each function record is converted once (its fields move out) and shared
// by every constant that names it.
struct Conversion {
  std::vector<standalone::PureCode>& functions;
  std::vector<SharedCode> done;
};

SharedCode convert_unit(standalone::PureCode& code, Conversion& conv, std::size_t nesting) {
  PureFunctionTable table;
  table.count = conv.functions.size();
  table.code_object = [&conv, nesting](std::uint32_t index) -> PyObject* {
    if (!conv.done[index]) {
      // A function record nested in itself cannot come from the compiler,
      // but the walk must still end.
      if (nesting > conv.functions.size()) {
        PyErr_SetString(PyExc_RecursionError, "function records nest in a cycle");
        return nullptr;
      }
      conv.done[index] = convert_unit(conv.functions[index], conv, nesting + 1);
      if (!conv.done[index]) return nullptr;
    }
    return code_object_to_py(conv.done[index]);
  };
  return code_from_finished(code, [&table](standalone::PureValue& v) { return pure_value_to_py(v, &table); });
}

}  // namespace

SharedCode code_object_from_pure(standalone::PureCode& code, std::vector<standalone::PureCode>& functions) {
  Conversion conv{functions, std::vector<SharedCode>(functions.size())};
  return convert_unit(code, conv, 0);
}

}  // namespace brisel::kiln::vm
