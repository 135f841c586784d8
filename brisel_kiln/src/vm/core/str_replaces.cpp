#include "brisel_kiln/src/vm/core/str_replaces.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/core/number_items.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::vm {
namespace {

// The exact str of the constant `v`, borrowed, or null.
inline PyObject* constant_str(ObjectTable* table, Value v) {
  if (!v.is_pyobj()) return nullptr;
  PyObject* const o = loop_peek(table, v.index());
  return o && PyUnicode_CheckExact(o) ? o : nullptr;
}

// Whether `s` may hold the one character of `c`: false only where a scan
// (or the width of `s`) shows it absent.
inline bool may_hold(PyObject* s, PyObject* c) {
  const Py_UCS4 ch = PyUnicode_READ_CHAR(c, 0);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
    if (ch > (PyUnicode_IS_ASCII(s) ? 0x7fu : 0xffu)) return false;
    const Py_UCS1* const p = PyUnicode_1BYTE_DATA(s);
    // A key or a short word is scanned here, a longer text by the library.
    if (n > 32) return std::memchr(p, static_cast<int>(ch), static_cast<std::size_t>(n)) != nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (p[i] == ch) return true;
    }
    return false;
  }
  return PyUnicode_FindChar(s, ch, 0, n, 1) != -1;
}

}  // namespace

ReplaceStep str_replaces_step(Frame& frame, const CodeObject& code, std::uint32_t links, StructRegistry* registry) {
  using brisel::vm::Instruction;
  const std::size_t at = frame.ip;
  const Instruction* const bc = code.bytecode.data();
  const std::uint32_t slot = bc[at].arg;
  Value* const sp = frame.stack.top_ptr();
  ObjectTable* const table = made_object_table();
  if (slot >= frame.locals.size() || !table || sp == frame.stack.cap_ptr() ||
      at + 3 * std::size_t{links} >= code.bytecode.size()) {
    return ReplaceStep::Refused;
  }
  const Value receiver = frame.locals[slot];
  PyObject* const self = receiver.is_pyobj() ? loop_peek(table, receiver.index()) : nullptr;
  if (!self) return receiver.is_pyobj() ? ReplaceStep::Refused : ReplaceStep::Foreign;
  if (!PyUnicode_CheckExact(self)) return ReplaceStep::Foreign;
  // Each link as str.replace(old, new) runs it: the text unchanged is the
  // same str, as the method gives it back.
  PyObject* text = self;
  PyObject* made = nullptr;  // owned, once a link has changed the text
  std::uint32_t done = 0;
  for (; done < links; ++done) {
    const Instruction* const link = bc + at + 1 + 3 * std::size_t{done};
    PyObject* const old = constant_str(table, code.constants[link[0].arg]);
    PyObject* const with = constant_str(table, code.constants[link[1].arg]);
    // A link of other constants: the chain ends there (at its first link,
    // for good, as the constants never change).
    if (!old || !with) {
      if (done == 0) return ReplaceStep::Foreign;
      break;
    }
    if (PyUnicode_GET_LENGTH(old) == 1 && !may_hold(text, old)) continue;
    PyObject* const out = PyUnicode_Replace(text, old, with, -1);
    if (!out) {
      // Without memory: the calls one by one meet the same want.
      PyErr_Clear();
      Py_XDECREF(made);
      return ReplaceStep::Refused;
    }
    if (out == text) {
      Py_DECREF(out);
      continue;
    }
    Py_XDECREF(made);
    made = out;
    text = out;
  }
  Value result = receiver;
  if (made) {
    // The new str's reference goes to its handle (given up on a failure).
    std::optional<Value> word = handle_value_taking(made);
    if (!word) {
      PyErr_Clear();
      return ReplaceStep::Refused;
    }
    result = *word;
  } else {
    loop_clone(receiver, registry);
  }
  *sp = result;
  frame.stack.set_top(sp + 1);
  frame.ip = at + 1 + 3 * std::size_t{done};
  return ReplaceStep::Done;
}

}  // namespace brisel::kiln::vm
