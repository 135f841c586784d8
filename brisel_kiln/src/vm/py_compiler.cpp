/*
 * Gives Python a `Compiler` type whose methods turn a node, or a parameter list with a body, into
 * a code object. Both methods follow the same path: bind the arguments, borrow the instance's
 * state, convert the Python values to native ones, run the unified compiler and wrap the shared
 * code it returns. A null from any of these steps ends the call with a null result, so later steps
 * can rely on the earlier ones.
 */
#include "brisel_kiln/src/vm/py_compiler.h"

#include <string>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

namespace py_compiler_detail {

// Lives inside each Python instance: compiler_new puts a fresh one there, and the methods reach it
// through borrow_mut.
struct CompilerState {
  UnifiedCompiler compiler;
};

// Declared ahead because compiler_new needs the spec, while the spec's item table in turn needs
// compiler_new.
extern const bind::ClassSpec compiler_spec;
bind::TypeCell compiler_cell;

const bind::Signature new_sig("Compiler.__new__", "()");
PyObject* compiler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, compiler_spec, CompilerState{});
}

const bind::Signature compile_sig("Compiler.compile", "(node, name=None)");
PyObject* compiler_compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(compile_sig, args, nargs, kwnames, a)) return nullptr;
  // The borrow lasts until the method returns, so it also covers the compile call below.
  auto state = bind::borrow_mut<CompilerState>(self);
  if (!state) return nullptr;
  std::optional<std::string> name;
  if (PyObject* n = a.get(1, Py_None); n != Py_None) {
    auto text = bind::to_str(n, "name");
    if (!text) return nullptr;
    name = std::string(*text);
  }
  SharedCode code = state->compiler.compile_module(CompileInput::python(a[0]));
  if (!code) return nullptr;
  // Set after compiling, so a given name replaces the one the compiler chose; with None that one
  // stays. It must come before the handle is moved into the Python object.
  if (name) code->name = std::move(*name);
  return code_object_to_py(std::move(code));
}

// A sequence of str; a str itself is refused.
bool str_sequence(PyObject* obj, const char* arg, std::vector<std::string>& out) {
  // A str passes PySequence_Check too: without the first test "ab" would be read as two
  // parameters, "a" and "b".
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    bind::raise_type_mismatch(obj, "PySequence", arg);
    return false;
  }
  const Py_ssize_t n = PySequence_Length(obj);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (!item) return false;
    auto text = bind::to_str(item, arg);
    // PySequence_GetItem gives a new reference, so the text is copied into `out` before the item
    // is released, and the failure test waits until after the release. For ["a", 3] the result is
    // false with "a" left in `out`.
    if (text) out.emplace_back(*text);
    Py_DECREF(item);
    if (!text) return false;
  }
  return true;
}

const bind::Signature compile_function_sig("Compiler.compile_function", "(params, body, name, defaults=None)");
PyObject* compiler_compile_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(compile_function_sig, args, nargs, kwnames, a)) return nullptr;
  auto state = bind::borrow_mut<CompilerState>(self);
  if (!state) return nullptr;
  FunctionBodySpec spec;
  if (!str_sequence(a[0], "params", spec.params)) return nullptr;
  auto name = bind::to_str(a[2], "name");
  if (!name) return nullptr;
  spec.name = std::string(*name);
  if (PyObject* d = a.get(3, Py_None); d != Py_None) {
    if (!bind::expect_list(d, "defaults")) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(d); ++i) {
      auto v = value_from_py(PyList_GET_ITEM(d, i));
      if (!v) {
        // The words converted so far are owned here and must be released by hand: if the third
        // default fails, the first two are released.
        for (Value done : spec.defaults) value_release(done);
        return nullptr;
      }
      spec.defaults.push_back(*v);
    }
  }
  spec.body = CompileInput::python(a[1]);
  SharedCode code = state->compiler.compile_function_body(std::move(spec));
  if (!code) return nullptr;
  return code_object_to_py(std::move(code));
}

const bind::ClassItem compiler_items[] = {
    bind::method("compile", compiler_compile, compile_sig, "Compile IR to bytecode and return PyCodeObject."),
    bind::method("compile_function", compiler_compile_function, compile_function_sig,
                 "Compile a function body with parameters."),
    bind::slot(Py_tp_new, compiler_new),
};

const bind::ClassSpec compiler_spec = {
    .name = "Compiler",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "",
    .layout = bind::layout_of<CompilerState>(),
    .declared_items = compiler_items,
};

}  // namespace py_compiler_detail

PyTypeObject* type_object_Compiler() {
  return bind::get_type_object(py_compiler_detail::compiler_cell, py_compiler_detail::compiler_spec);
}

}  // namespace brisel::kiln::vm
