#include "brisel_kiln/src/core/broadcast/simd.h"

#include <algorithm>
#include <utility>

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

// Lists are read, computed and turned into results this many elements at a
// time, through a buffer on the stack and kernel vectors of the same small
// size. A long list so needs no scratch memory of its own length: fresh
// memory of that size costs more in first touches than the arithmetic.
constexpr Py_ssize_t kChunk = 512;

enum class ElementKind : std::uint8_t { Int, Float };

// The kind every element must have, taken from the first; nothing for a
// target the fast paths do not read.
std::optional<ElementKind> list_kind(PyObject* target) {
  if (!iterates_as_plain_list(target) || PyList_GET_SIZE(target) == 0) return std::nullopt;
  PyTypeObject* first = Py_TYPE(PyList_GET_ITEM(target, 0));
  if (first == &PyLong_Type) return ElementKind::Int;
  if (first == &PyFloat_Type) return ElementKind::Float;
  return std::nullopt;
}

// Items [begin, begin + out.size()) of the list into `out`; false when one is
// not exactly an int within 64 bits (respectively exactly a float).
bool read_numbers(PyObject* list, Py_ssize_t begin, std::span<std::int64_t> out) {
  PyObject* const* items = PySequence_Fast_ITEMS(list) + begin;
  for (std::size_t i = 0; i < out.size(); ++i) {
    PyObject* item = items[i];
    if (Py_TYPE(item) != &PyLong_Type) return false;
    auto* number = reinterpret_cast<PyLongObject*>(item);
    if (PyUnstable_Long_IsCompact(number)) {
      out[i] = PyUnstable_Long_CompactValue(number);
      continue;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    out[i] = v;
  }
  return true;
}

bool read_numbers(PyObject* list, Py_ssize_t begin, std::span<double> out) {
  PyObject* const* items = PySequence_Fast_ITEMS(list) + begin;
  for (std::size_t i = 0; i < out.size(); ++i) {
    PyObject* item = items[i];
    if (Py_TYPE(item) != &PyFloat_Type) return false;
    out[i] = PyFloat_AS_DOUBLE(item);
  }
  return true;
}

// Results into slots [begin, begin + values.size()) of a new list whose
// slots are still empty; false with the Python error set when making one
// fails (the slots filled so far stay filled, the list releases them).
bool fill_list(PyObject* list, Py_ssize_t begin, std::span<const std::int64_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromLongLong(values[i]);
    if (!v) return false;
    PyList_SET_ITEM(list, begin + static_cast<Py_ssize_t>(i), v);
  }
  return true;
}

bool fill_list(PyObject* list, Py_ssize_t begin, std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (!v) return false;
    PyList_SET_ITEM(list, begin + static_cast<Py_ssize_t>(i), v);
  }
  return true;
}

bool fill_list(PyObject* list, Py_ssize_t begin, std::span<const std::uint8_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list, begin + static_cast<Py_ssize_t>(i), Py_NewRef(values[i] ? Py_True : Py_False));
  }
  return true;
}

template <class T>
PyObject* build_list(std::span<const T> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list && !fill_list(list, 0, values)) Py_CLEAR(list);
  return list;
}

// What one chunk's step gives.
enum class Step : std::uint8_t { Next, Decline, Fail };

// Reads the list's numbers as T a chunk at a time and hands every chunk to
// step(begin, numbers), which adds its part to the result `out` (the step
// may create it on the first chunk). Done with `out` when every chunk went
// through; a decline or failure on a later chunk releases what the earlier
// ones built, so the only cost of a late decline is the wasted work.
// Nothing runs Python in between, so the list keeps its length and its
// elements.
template <class T, class StepFn>
SimdOutcome over_chunks(PyObject* target, PyObject*& out, StepFn&& step) {
  const Py_ssize_t n = PyList_GET_SIZE(target);
  T buffer[kChunk];
  Step last = Step::Next;
  for (Py_ssize_t begin = 0; begin < n && last == Step::Next; begin += kChunk) {
    std::span<T> numbers(buffer, static_cast<std::size_t>(std::min(kChunk, n - begin)));
    last = read_numbers(target, begin, numbers) ? step(begin, std::span<const T>(numbers)) : Step::Decline;
  }
  if (last == Step::Next) return SimdOutcome::built(out);
  Py_CLEAR(out);
  return last == Step::Fail ? SimdOutcome::built(nullptr) : SimdOutcome::declined();
}

// compute(numbers) for every chunk: the chunk's results (a vector, or an
// empty optional to decline), stored in order in a new list of the
// target's length.
template <class T, class Compute>
SimdOutcome map_list(PyObject* target, Compute&& compute) {
  PyObject* out = nullptr;
  return over_chunks<T>(target, out, [&](Py_ssize_t begin, std::span<const T> numbers) {
    auto results = compute(numbers);
    if (!results) return Step::Decline;
    if (!out && !(out = PyList_New(PyList_GET_SIZE(target)))) return Step::Fail;
    return fill_list(out, begin, std::span(*results)) ? Step::Next : Step::Fail;
  });
}

// The elements themselves, in order, where mask(numbers) is non-zero.
template <class T, class Mask>
SimdOutcome select_list(PyObject* target, Mask&& mask) {
  PyObject* out = PyList_New(0);
  if (!out) return SimdOutcome::built(nullptr);
  return over_chunks<T>(target, out, [&](Py_ssize_t begin, std::span<const T> numbers) {
    MaskVector keep = mask(numbers);
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (keep[i] && PyList_Append(out, PyList_GET_ITEM(target, begin + static_cast<Py_ssize_t>(i))) < 0) {
        return Step::Fail;
      }
    }
    return Step::Next;
  });
}

template <class T>
std::optional<T> some(T value) {
  return std::optional<T>(std::move(value));
}

}  // namespace simd_detail

using namespace simd_detail;

std::optional<NumericList> extract_numeric_list(PyObject* target) {
  auto kind = list_kind(target);
  if (!kind) return std::nullopt;
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(target));
  if (*kind == ElementKind::Int) {
    Ints ints{IntVector(n)};
    if (!read_numbers(target, 0, std::span(ints.values))) return std::nullopt;
    return ints;
  }
  Floats floats{FloatVector(n)};
  if (!read_numbers(target, 0, std::span(floats.values))) return std::nullopt;
  return floats;
}

PyObject* build_int_list(std::span<const std::int64_t> values) { return build_list(values); }
PyObject* build_float_list(std::span<const double> values) { return build_list(values); }
PyObject* build_bool_list(std::span<const std::uint8_t> values) { return build_list(values); }

SimdOutcome simd_broadcast_scalar(PyObject* target, std::string_view op, PyObject* scalar) {
  auto arith = arith_op_from_text(op);
  auto compare = compare_op_from_text(op);
  if (!arith && !compare) return SimdOutcome::declined();
  auto kind = list_kind(target);
  if (!kind) return SimdOutcome::declined();

  if (*kind == ElementKind::Int) {
    auto s = int_scalar(scalar);
    if (!s) return SimdOutcome::declined();
    using X = std::span<const std::int64_t>;
    if (compare) return map_list<std::int64_t>(target, [&](X x) { return some(i64_compare_scalar(*compare, x, *s)); });
    if (*arith == ArithOp::TrueDiv) return map_list<std::int64_t>(target, [&](X x) { return i64_truediv_scalar(x, *s); });
    return map_list<std::int64_t>(target, [&](X x) { return i64_arith_scalar(*arith, x, *s); });
  }

  auto s = float_scalar(scalar);
  if (!s) return SimdOutcome::declined();
  using X = std::span<const double>;
  if (compare) return map_list<double>(target, [&](X x) { return some(f64_compare_scalar(*compare, x, *s)); });
  return map_list<double>(target, [&](X x) { return f64_arith_scalar(*arith, x, *s); });
}

SimdOutcome simd_broadcast_filter(PyObject* target, std::string_view op, PyObject* scalar) {
  auto compare = compare_op_from_text(op);
  if (!compare) return SimdOutcome::declined();
  auto kind = list_kind(target);
  if (!kind) return SimdOutcome::declined();
  if (*kind == ElementKind::Int) {
    auto s = int_scalar(scalar);
    if (!s) return SimdOutcome::declined();
    return select_list<std::int64_t>(target, [&](std::span<const std::int64_t> x) { return i64_compare_scalar(*compare, x, *s); });
  }
  auto s = float_scalar(scalar);
  if (!s) return SimdOutcome::declined();
  return select_list<double>(target, [&](std::span<const double> x) { return f64_compare_scalar(*compare, x, *s); });
}

}  // namespace brisel::kiln::core::broadcast
