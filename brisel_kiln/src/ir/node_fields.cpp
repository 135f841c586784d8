#include "brisel_kiln/src/ir/node_fields.h"

#include "brisel_core/src/hash/siphash.h"

namespace brisel::kiln::ir {

bool optional_i64_arg(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out) {
  if (!arg || arg == Py_None) {
    out = fallback;
    return true;
  }
  auto v = bind::to_i64(arg, name);
  if (!v) return false;
  out = *v;
  return true;
}

Py_hash_t text_hash(std::string_view text) {
  hash::SipHasher13 h;
  h.write(text);
  h.write_u8(0xFF);
  auto v = static_cast<Py_hash_t>(h.finish());
  return v == -1 ? -2 : v;
}

PyObject* negated_equality(PyObject* self, PyObject* other) {
  PyObject* eq = PyObject_RichCompare(self, other, Py_EQ);
  if (!eq) return nullptr;
  int truth = PyObject_IsTrue(eq);
  Py_DECREF(eq);
  if (truth < 0) return nullptr;
  return bool_result(truth == 0);
}

}  // namespace brisel::kiln::ir
