#include "brisel_kiln/src/core/broadcast/simd.h"

#include "brisel_kiln/src/core/broadcast/ops.h"

namespace brisel::kiln::core::broadcast {
namespace simd_detail {

// Whether the generic path walks the list the way its storage is laid out:
// a plain list, or a subclass that keeps the list's own iteration and is not
// taken as an atom for the name of its type.
bool iterates_as_plain_list(PyObject* target) {
  if (PyList_CheckExact(target)) return true;
  if (!PyList_Check(target) || Py_TYPE(target)->tp_iter != PyList_Type.tp_iter) return false;
  int atom = has_map_scalar_name(target);
  if (atom < 0) {
    PyErr_Clear();
    return false;
  }
  return atom == 0;
}

// An exact int or bool within 64 bits.
std::optional<std::int64_t> int_scalar(PyObject* scalar) {
  if (!PyLong_CheckExact(scalar) && !PyBool_Check(scalar)) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(scalar, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// An exact float, or an int or bool that a double holds exactly (a float
// compares with a larger int exactly, not through its rounded double).
std::optional<double> float_scalar(PyObject* scalar) {
  if (PyFloat_CheckExact(scalar)) return PyFloat_AS_DOUBLE(scalar);
  auto v = int_scalar(scalar);
  if (!v || *v < -kMaxExactDoubleInt || *v > kMaxExactDoubleInt) return std::nullopt;
  return static_cast<double>(*v);
}

PyObject* build_mask_selection(PyObject* target, const MaskVector& mask) {
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] && PyList_Append(out, PyList_GET_ITEM(target, static_cast<Py_ssize_t>(i))) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

}  // namespace simd_detail

using namespace simd_detail;

std::optional<NumericList> extract_numeric_list(PyObject* target) {
  if (!iterates_as_plain_list(target)) return std::nullopt;
  const Py_ssize_t n = PyList_GET_SIZE(target);
  if (n == 0) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(target, 0);
  if (PyLong_CheckExact(first)) {
    Ints ints;
    ints.values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(target, i);
      if (!PyLong_CheckExact(item)) return std::nullopt;
      if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        ints.values[static_cast<std::size_t>(i)] = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
        continue;
      }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return std::nullopt;
      ints.values[static_cast<std::size_t>(i)] = v;
    }
    return ints;
  }
  if (PyFloat_CheckExact(first)) {
    Floats floats;
    floats.values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(target, i);
      if (!PyFloat_CheckExact(item)) return std::nullopt;
      floats.values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    return floats;
  }
  return std::nullopt;
}

PyObject* build_int_list(std::span<const std::int64_t> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromLongLong(values[i]);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

PyObject* build_float_list(std::span<const double> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

PyObject* build_bool_list(std::span<const std::uint8_t> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(values[i] ? Py_True : Py_False));
  }
  return list;
}

SimdOutcome simd_broadcast_scalar(PyObject* target, std::string_view op, PyObject* scalar) {
  auto arith = arith_op_from_text(op);
  auto compare = compare_op_from_text(op);
  if (!arith && !compare) return SimdOutcome::declined();
  auto numbers = extract_numeric_list(target);
  if (!numbers) return SimdOutcome::declined();

  if (auto* ints = std::get_if<Ints>(&*numbers)) {
    auto s = int_scalar(scalar);
    if (!s) return SimdOutcome::declined();
    if (compare) return SimdOutcome::built(build_bool_list(i64_compare_scalar(*compare, ints->values, *s)));
    if (*arith == ArithOp::TrueDiv) {
      auto q = i64_truediv_scalar(ints->values, *s);
      return q ? SimdOutcome::built(build_float_list(*q)) : SimdOutcome::declined();
    }
    auto r = i64_arith_scalar(*arith, ints->values, *s);
    return r ? SimdOutcome::built(build_int_list(*r)) : SimdOutcome::declined();
  }

  const auto& floats = std::get<Floats>(*numbers);
  auto s = float_scalar(scalar);
  if (!s) return SimdOutcome::declined();
  if (compare) return SimdOutcome::built(build_bool_list(f64_compare_scalar(*compare, floats.values, *s)));
  auto r = f64_arith_scalar(*arith, floats.values, *s);
  return r ? SimdOutcome::built(build_float_list(*r)) : SimdOutcome::declined();
}

SimdOutcome simd_broadcast_filter(PyObject* target, std::string_view op, PyObject* scalar) {
  auto compare = compare_op_from_text(op);
  if (!compare) return SimdOutcome::declined();
  auto numbers = extract_numeric_list(target);
  if (!numbers) return SimdOutcome::declined();
  MaskVector mask;
  if (auto* ints = std::get_if<Ints>(&*numbers)) {
    auto s = int_scalar(scalar);
    if (!s) return SimdOutcome::declined();
    mask = i64_compare_scalar(*compare, ints->values, *s);
  } else {
    auto s = float_scalar(scalar);
    if (!s) return SimdOutcome::declined();
    mask = f64_compare_scalar(*compare, std::get<Floats>(*numbers).values, *s);
  }
  // Nothing ran Python since the list was read, so it still holds the
  // elements the mask was computed from.
  return SimdOutcome::built(build_mask_selection(target, mask));
}

}  // namespace brisel::kiln::core::broadcast
