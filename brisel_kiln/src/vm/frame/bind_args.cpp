/*
 * Fills a frame's parameter slots in three passes: positional arguments, then keywords, then
 * defaults for slots still absent. The order matters, because a keyword may replace a positional
 * value and a default must see what both left behind. Each argument reference ends up in a slot,
 * or is released once it is surplus, has no slot or has been copied into the variadic list. Python
 * errors raised on the way are cleared and the value concerned becomes nil or is skipped.
 */
#include "brisel_kiln/src/vm/frame/bind_args.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {
namespace bind_args_detail {

bool absent(Value v) { return v.is_nil() || v.bits == value::kCanaryWord; }

void store(Frame& frame, StructRegistry* registry, std::uint64_t slot, Value v) {
  if (slot >= frame.locals.size()) {
    release_owned_value(v, registry);
    return;
  }
  // A keyword can hit a slot already filled by position, so the old reference is dropped first.
  release_owned_value(frame.locals[slot], registry);
  frame.locals[slot] = v;
}

// The surplus arguments as a Python list entered in the object table; nil
// when the list cannot be made.
Value variadic_list(std::span<const Value> rest, StructRegistry* registry) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rest.size()));
  for (std::size_t i = 0; i < rest.size(); ++i) {
    PyObject* item = list ? value_to_py(rest[i]) : nullptr;
    if (item) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    } else if (list) {
      // The loop still runs on after a failure, since every remaining argument must be released.
      Py_CLEAR(list);  // the items not yet set are null, which a list may drop
    }
    release_owned_value(rest[i], registry);
  }
  if (!list) {
    PyErr_Clear();
    return Value::nil();
  }
  auto v = value_from_py_taking(list);
  if (!v) {
    PyErr_Clear();
    return Value::nil();
  }
  return *v;
}

}  // namespace bind_args_detail

void bind_arguments(Frame& frame, StructRegistry* registry, std::span<const Value> args, PyObject* keywords) {
  using namespace bind_args_detail;
  const CodeObject* code = frame.code.get();
  if (!code) {
    release_owned_values(args, registry);
    return;
  }
  const std::size_t argc = args.size();
  std::uint64_t params = 0;
  if (code->vararg_idx < 0) {
    params = code->nargs;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(params, argc));
    for (std::size_t i = 0; i < n; ++i) store(frame, registry, i, args[i]);
    release_owned_values(args.subspan(n), registry);
  } else {
    const auto v = static_cast<std::uint64_t>(code->vararg_idx);
    // Defaults stop short of the variadic slot. With index 1 and three arguments, slot 0 takes the
    // first and slot 1 a list of two; with none, the list is empty.
    params = v;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(v, argc));
    for (std::size_t i = 0; i < n; ++i) store(frame, registry, i, args[i]);
    store(frame, registry, v, variadic_list(args.subspan(n), registry));
  }

  if (keywords && PyDict_Check(keywords)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(keywords, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      const char* text = PyUnicode_AsUTF8(key);
      if (!text) {
        PyErr_Clear();
        continue;
      }
      auto it = code->slotmap.find(std::string_view(text));
      if (it == code->slotmap.end()) continue;
      auto converted = value_from_py(value);
      // A failed conversion stores nil, which the defaults pass can then fill.
      if (!converted) PyErr_Clear();
      store(frame, registry, it->second, converted ? *converted : Value::nil());
    }
  }

  const std::size_t ndef = code->defaults.size();
  if (ndef == 0) return;
  const std::uint64_t lead = params > ndef ? params - ndef : 0;
  // Defaults belong to the last parameters: with 3 parameters and 2 defaults, base is 1, so slot 1
  // takes default 0 and slot 2 default 1.
  const std::uint64_t base = params - std::min<std::uint64_t>(ndef, params);
  // Starting no lower than argc leaves a nil passed by position as it is.
  for (std::uint64_t i = std::max<std::uint64_t>(argc, lead); i < params && i < frame.locals.size(); ++i) {
    const std::uint64_t d = i - base;
    if (d < ndef && absent(frame.locals[i])) {
      // The code object keeps its default, so the frame needs a reference of its own.
      value_clone(code->defaults[d]);
      frame.locals[i] = code->defaults[d];
    }
  }
}

}  // namespace brisel::kiln::vm
