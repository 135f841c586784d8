/*
 * Backs the struct object table with an ordinary Python class, so that struct code can run in
 * tests on objects whose state is plain attributes. install_fake_struct_objects runs the class
 * source once, keeps the class and its namespace for the process and installs the table. The
 * table's functions then carry state between those attributes and the registry. The two helpers
 * that evaluate expressions use the same namespace, so installation has to come first.
 */
#include "brisel_kiln/tests/struct_object_fake.h"

#include <string>

#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm::testing {
namespace {

// fake_globals owns the class and fake_class only borrows it from there. Neither is released, so
// the pointers stay valid once set.
PyObject* fake_class = nullptr;
PyObject* fake_globals = nullptr;

// The constructor copies the lists and dicts it is given, so objects do not share containers. A
// handle of None marks an object without a registry instance.
const char* kFakeSource = R"(
# The faces made: an instance's slot names its face without a reference, and
# these never give their counts back, so they are kept for the process.
faces = []

class FakeStruct:
    def __init__(self, name, fields, methods=None, handle=None, registry_id=0, hashed=False):
        self.name, self.fields, self.methods = name, list(fields), dict(methods or {})
        self.handle, self.registry_id, self.hashed = handle, registry_id, hashed
)";

// A null map gives an empty dict. The dict takes its own references, so the map keeps the ones it
// holds.
PyObject* methods_dict(const MethodMap* map) {
  PyObject* d = PyDict_New();
  if (map) {
    for (const auto& entry : map->entries()) PyDict_SetItemString(d, entry.first.c_str(), entry.second);
  }
  return d;
}

// The entries are matched to the table's members by position alone, so moving one changes its
// role.
const StructObjectOps kFakeOps = {
    [](PyObject* o) { return PyObject_IsInstance(o, fake_class) == 1; },
    [](PyObject* o, StructObjectOps::Snapshot* out) {
      PyObject* name = PyObject_GetAttrString(o, "name");
      PyObject* fields = PyObject_GetAttrString(o, "fields");
      PyObject* handle = PyObject_GetAttrString(o, "handle");
      PyObject* rid = PyObject_GetAttrString(o, "registry_id");
      PyObject* hashed = PyObject_GetAttrString(o, "hashed");
      out->type_name = PyUnicode_AsUTF8(name);
      // Each field leaves with a reference of its own, and the snapshot's receiver has to release
      // them.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) out->fields.push_back(Py_NewRef(PyList_GET_ITEM(fields, i)));
      // For None the output handle is left untouched, which matches the None stored below when no
      // handle is given.
      if (handle != Py_None) out->handle = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(handle));
      out->registry_id = PyLong_AsUnsignedLongLong(rid);
      out->hashed = hashed == Py_True;
      for (PyObject* x : {name, fields, handle, rid, hashed}) Py_DECREF(x);
      return true;
    },
    [](PyObject* o, std::optional<std::uint32_t> handle, std::uint64_t registry_id) {
      PyObject* h = handle ? PyLong_FromUnsignedLong(*handle) : Py_NewRef(Py_None);
      PyObject* r = PyLong_FromUnsignedLongLong(registry_id);
      PyObject_SetAttrString(o, "handle", h);
      PyObject_SetAttrString(o, "registry_id", r);
      Py_DECREF(h);
      Py_DECREF(r);
    },
    // A face here takes its instance's fields as they stand at its making
    // (struct fields as None: no graph is walked).
    [](StructObjectOps::Parts&& parts) -> PyObject* {
      PyObject* fields = PyList_New(0);
      std::shared_ptr<StructRegistry> registry = parts.registry.lock();
      // If the registry is already gone or no longer knows the handle, the face is still made,
      // with an empty field list.
      if (const StructInstance* inst = registry ? registry->instance(parts.handle) : nullptr) {
        // The words are copied first, so the loop does not depend on the instance's own vector
        // while values are converted.
        const std::vector<Value> words = inst->fields;
        for (Value w : words) {
          PyObject* f = w.is_struct() ? Py_NewRef(Py_None) : value_to_py(w);
          PyList_Append(fields, f);
          Py_XDECREF(f);
        }
      }
      // A shape is a (name, methods) tuple here.
      PyObject* name = parts.shape ? Py_NewRef(PyTuple_GET_ITEM(parts.shape, 0))
                                   : PyUnicode_FromStringAndSize(parts.type_name.data(),
                                                                 static_cast<Py_ssize_t>(parts.type_name.size()));
      // The shape's dict is copied, so a change to one face's methods does not reach the shape or
      // other faces made from it.
      PyObject* methods = parts.shape ? PyDict_Copy(PyTuple_GET_ITEM(parts.shape, 1)) : methods_dict(parts.methods);
      PyObject* obj = PyObject_CallFunction(fake_class, "OOOIKO", name, fields, methods, parts.handle,
                                            static_cast<unsigned long long>(parts.registry_id), Py_False);
      Py_DECREF(name);
      Py_DECREF(fields);
      Py_DECREF(methods);
      // The list adds a reference of its own, and the returned one belongs to the caller.
      if (obj) PyList_Append(PyDict_GetItemString(fake_globals, "faces"), obj);
      return obj;
    },
    [](PyObject*, std::uint32_t*, std::uint64_t*) { return false; },
    [](PyObject* o, std::string_view name) -> PyObject* {
      PyObject* methods = PyObject_GetAttrString(o, "methods");
      PyObject* m = PyDict_GetItemString(methods, std::string(name).c_str());
      // The lookup only lends the method, so it is secured before the dict is let go. An unknown
      // name gives null.
      Py_XINCREF(m);
      Py_DECREF(methods);
      return m;
    },
    [](PyObject* o, std::vector<PyObject*>&& values, bool hashed) {
      PyObject* fields = PyList_New(0);
      for (PyObject* v : values) {
        PyList_Append(fields, v);
        // The values arrive with references that this function must use up. The list has taken its
        // own by now.
        Py_DECREF(v);
      }
      PyObject_SetAttrString(o, "fields", fields);
      // Without a handle the object stands on its own and the fields just stored are its only
      // state.
      PyObject_SetAttrString(o, "handle", Py_None);
      PyObject_SetAttrString(o, "hashed", hashed ? Py_True : Py_False);
      Py_DECREF(fields);
    },
    [](const StructObjectOps::Parts& parts) -> PyObject* {
      PyObject* methods = methods_dict(parts.methods);
      // N hands `methods` over to the tuple, so it is not released here. Name and methods sit at
      // positions 0 and 1, where the face maker above reads them.
      PyObject* shape = Py_BuildValue("(s#N)", parts.type_name.data(),
                                      static_cast<Py_ssize_t>(parts.type_name.size()), methods);
      return shape;
    },
    // No mirror: every conversion reads the whole snapshot.
    nullptr,
};

}  // namespace

PyObject* eval_python(const char* expr) {
  PyObject* r = PyRun_String(expr, Py_eval_input, fake_globals, fake_globals);
  if (!r) PyErr_Print();
  return r;
}

PyObject* install_fake_struct_objects() {
  brisel::testing::ensure_python();
  // The class is created only once, so objects from earlier calls still pass the instance check,
  // while the table is installed again on each call.
  if (!fake_class) {
    fake_globals = PyDict_New();
    PyDict_SetItemString(fake_globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kFakeSource, Py_file_input, fake_globals, fake_globals);
    if (!r) PyErr_Print();
    Py_XDECREF(r);
    fake_class = PyDict_GetItemString(fake_globals, "FakeStruct");
  }
  install_struct_object_ops(&kFakeOps);
  return fake_class;
}

PyObject* make_fake_struct(const char* name, const char* fields, const char* methods) {
  // The pieces are pasted together as source text: "P" and "[1]" become FakeStruct('P', [1], {}).
  // The name must therefore contain no quote.
  std::string expr = std::string("FakeStruct('") + name + "', " + fields + ", " + methods + ")";
  return eval_python(expr.c_str());
}

}  // namespace brisel::kiln::vm::testing
