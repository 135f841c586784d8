#include "brisel_kiln/src/vm/value/small_ints.h"

#include "brisel_core/src/jit/runtime_entry.h"

namespace brisel::kiln::vm {

namespace small_ints_detail {
PyObject** small_ints = nullptr;
std::uintptr_t run_base = 0;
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
  // The run: every object at its place of one array, and immortal.
  bool run = true;
  const auto base = reinterpret_cast<std::uintptr_t>(made[0]);
  for (std::int64_t k = 0; k <= kSmallIntHigh - kSmallIntLow && run; ++k) {
    run = reinterpret_cast<std::uintptr_t>(made[k]) == base + static_cast<std::uintptr_t>(k) * kSmallIntStride &&
          Py_IS_TYPE(made[k], &PyLong_Type) && _Py_IsImmortal(made[k]);
  }
  small_ints = made;
  if (run && base >= kSmallIntSpan) {
    small_ints_detail::run_base = base;
    // Compiled list stores reach the small ints through it.
    static_assert(kSmallIntStride == brisel::jit::kSmallIntStride && kSmallIntLow == brisel::jit::kSmallIntMin &&
                  kSmallIntHigh - kSmallIntLow + 1 == brisel::jit::kSmallIntCount);
    brisel_small_int_run = base;
  }
  return made;
}

}  // namespace brisel::kiln::vm
