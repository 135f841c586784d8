#include "brisel_kiln/src/vm/value/small_ints.h"

namespace brisel::kiln::vm {

namespace small_ints_detail {
PyObject** small_ints = nullptr;
}  // namespace small_ints_detail

PyObject** read_small_ints() {
  using small_ints_detail::small_ints;
  auto* made = new PyObject*[kSmallIntHigh - kSmallIntLow + 1];
  for (std::int64_t v = kSmallIntLow; v <= kSmallIntHigh; ++v) {
    made[v - kSmallIntLow] = PyLong_FromLongLong(v);
    if (!made[v - kSmallIntLow]) {
      // Asked again next time; the few made are the interpreter's shared
      // ints, which live on without the table.
      PyErr_Clear();
      delete[] made;
      return nullptr;
    }
  }
  small_ints = made;
  return made;
}

}  // namespace brisel::kiln::vm
