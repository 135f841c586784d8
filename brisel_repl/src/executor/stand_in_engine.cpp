// The engine behind ReplExecutor until the REPL runs inputs on its own
// build of the language: one `brisel._kiln.Pipeline`, whose VM keeps the
// session's globals from input to input, driven through Python.
#include "brisel_repl/src/executor/executor.h"

#include <algorithm>
#include <set>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {

// Owns one strong reference to the pipeline, which is null until ensure_engine() succeeds;
// `startup_names` is filled in that same call.
struct ReplExecutor::Engine {
  PyObject* pipeline = nullptr;
  std::set<std::string> startup_names;

  ~Engine() {
    // Without a pipeline the interpreter is not touched at all. With one, the lock is needed
    // because dropping a reference may run the object's destructor.
    if (pipeline) {
      PythonLock lock;
      Py_CLEAR(pipeline);
    }
  }
};

namespace stand_in_detail {

using Engine = ReplExecutor::Engine;

// A null `text` stands for a failed call by the caller. Its pending error is cleared here, so
// callers can pass a result on unchecked.
std::string utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text, &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// `repr()` or `str()` of an object as UTF-8; "?" when it fails.
std::string text_of(PyObject* obj, bool repr) {
  PyObject* s = repr ? PyObject_Repr(obj) : PyObject_Str(obj);
  std::string text = utf8_of(s);
  Py_XDECREF(s);
  return text;
}

// The bare type name, without its module; a failed lookup passes through utf8_of() and becomes
// "?".
std::string type_name_of(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  std::string text = utf8_of(name);
  Py_XDECREF(name);
  return text;
}

// A new dict of the pipeline's globals; nullptr with a Python error set.
PyObject* globals_of(Engine& e) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // The call's own result is dropped; only null matters, as the sign of an error.
  PyObject* r = PyObject_CallMethod(e.pipeline, "export_globals", "O", dict);
  if (!r) {
    Py_DECREF(dict);
    return nullptr;
  }
  Py_DECREF(r);
  return dict;
}

// Builds the pipeline at the first need and notes the globals it starts
// with; needs the lock.
Result<void, std::string> ensure_engine(Engine& e) {
  if (e.pipeline) return {};
  PyObject* kiln = PyImport_ImportModule("brisel._kiln");
  PyObject* pipeline = kiln ? PyObject_CallMethod(kiln, "Pipeline", nullptr) : nullptr;
  Py_XDECREF(kiln);
  // The first run creates the globals with their builtins.
  PyObject* first = pipeline ? PyObject_CallMethod(pipeline, "execute", "s", "None") : nullptr;
  // One test covers a failed import, construction or first run, since a null from one step makes
  // the next one null too.
  if (!first) {
    Py_XDECREF(pipeline);
    return unexpected(take_python_error());
  }
  Py_DECREF(first);
  e.pipeline = pipeline;
  PyObject* globals = globals_of(e);
  if (!globals) {
    // globals_of() reads the pipeline from the engine, so it had to be stored already. Clearing it
    // again makes the next call start over instead of going on with no startup names noted.
    Py_CLEAR(e.pipeline);
    return unexpected(take_python_error());
  }
  // PyDict_Next() lends its references, so the names are copied into strings before the dict goes.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(globals, &pos, &key, &value)) e.startup_names.insert(utf8_of(key));
  Py_DECREF(globals);
  return {};
}

bool is_user_name(const Engine& e, const std::string& name) {
  return !name.empty() && name[0] != '_' && !e.startup_names.contains(name);
}

// The user globals as (name, value) in byte order of the names; the
// values are new references.
std::vector<std::pair<std::string, PyObject*>> user_globals(Engine& e) {
  std::vector<std::pair<std::string, PyObject*>> out;
  // Before the first input there is nothing to list, and listing does not build the pipeline.
  if (!e.pipeline) return out;
  PyObject* globals = globals_of(e);
  if (!globals) {
    PyErr_Clear();
    return out;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(globals, &pos, &key, &value)) {
    std::string name = utf8_of(key);
    if (!is_user_name(e, name)) continue;
    // The borrowed value must outlive the dict released below, so it gets a reference of its own,
    // held until release().
    Py_INCREF(value);
    out.emplace_back(std::move(name), value);
  }
  Py_DECREF(globals);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Gives back the references user_globals() took; needs the lock. Clearing the list keeps a second
// call from releasing them again.
void release(std::vector<std::pair<std::string, PyObject*>>& items) {
  for (auto& item : items) Py_DECREF(item.second);
  items.clear();
}

ExecResult display_of(PyObject* obj) {
  if (obj == Py_None) return {"", ResultKind::Nothing};
  // Must come before the int test, because a Python bool is also an int and would show with the
  // wrong kind.
  if (PyBool_Check(obj)) return {obj == Py_True ? "True" : "False", ResultKind::Bool};
  if (PyLong_Check(obj)) return {text_of(obj, false), ResultKind::Int};
  if (PyFloat_Check(obj)) return {text_of(obj, true), ResultKind::Float};
  if (PyUnicode_Check(obj)) return {text_of(obj, true), ResultKind::Str};
  return {text_of(obj, true), ResultKind::Other};
}

// A value text no longer than 60 bytes: its first 57 (on a character
// boundary) and "...".
std::string shortened(std::string text) {
  if (text.size() <= 60) return text;
  // 61 ASCII bytes become 57 and the dots, 60 in all. If byte 57 lies inside a character that
  // began at byte 56, the cut moves back to 56 and the whole character goes.
  std::size_t cut = 57;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace stand_in_detail

ReplExecutor::ReplExecutor() : engine_(std::make_unique<Engine>()) {}
// Defaulted here, where Engine is a complete type, which unique_ptr needs to delete it.
ReplExecutor::~ReplExecutor() = default;

Result<ExecResult, std::string> ReplExecutor::execute(const std::string& code) {
  using namespace stand_in_detail;
  // Declared first so that it is destroyed last, after the locals that follow.
  PythonLock lock;
  if (auto ready = ensure_engine(*engine_); !ready) return unexpected("Failed to initialize context: " + ready.error());
  // "s#" passes the length along, so a NUL in the code does not end it early; PY_SSIZE_T_CLEAN
  // makes that length a Py_ssize_t.
  PyObject* result = PyObject_CallMethod(engine_->pipeline, "execute", "s#", code.data(),
                                         static_cast<Py_ssize_t>(code.size()));
  // An error raised by the input comes back without a prefix, unlike a failed start, and the
  // pipeline stays in place for the next input.
  if (!result) return unexpected(take_python_error());
  ExecResult shown = display_of(result);
  Py_DECREF(result);
  return shown;
}

std::vector<std::string> ReplExecutor::user_names() {
  using namespace stand_in_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.first);
  release(items);
  return names;
}

std::vector<VariableInfo> ReplExecutor::describe_variables() {
  using namespace stand_in_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<VariableInfo> out;
  // type_name_of() and text_of() give "?" on failure, so one value with a broken repr() does not
  // spoil the list.
  for (const auto& [name, value] : items) out.push_back({name, type_name_of(value), shortened(text_of(value, true))});
  release(items);
  return out;
}

// Looks the name up directly, without the is_user_name() filter and without shortening, so startup
// and underscore names can be described too, with their full text.
std::optional<VariableInfo> ReplExecutor::describe_variable(const std::string& name) {
  using namespace stand_in_detail;
  PythonLock lock;
  if (!engine_->pipeline) return std::nullopt;
  PyObject* globals = globals_of(*engine_);
  if (!globals) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<VariableInfo> info;
  // Borrowed from `globals`, so the description is made before the dict is released; null means
  // there is no such name.
  PyObject* value = PyDict_GetItemString(globals, name.c_str());
  if (value) info = VariableInfo{name, type_name_of(value), text_of(value, true)};
  Py_DECREF(globals);
  return info;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ReplExecutor::member_names() {
  using namespace stand_in_detail;
  PythonLock lock;
  auto items = user_globals(*engine_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, value] : items) {
    // Numbers get no entry at all, whereas a value with nothing but underscore members gets one
    // with an empty list.
    if (PyLong_Check(value) || PyFloat_Check(value)) continue;  // bool is an int
    PyObject* names = PyObject_Dir(value);
    if (!names) {
      // A failing dir() skips only this value; the error must not stay pending during the next
      // Python call.
      PyErr_Clear();
      continue;
    }
    std::vector<std::string> members;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
      std::string member = utf8_of(PyList_GET_ITEM(names, i));
      if (!member.empty() && member[0] != '_') members.push_back(std::move(member));
    }
    Py_DECREF(names);
    out.emplace_back(name, std::move(members));
  }
  release(items);
  return out;
}

}  // namespace brisel::repl
