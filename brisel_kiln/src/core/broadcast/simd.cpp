#include "brisel_kiln/src/core/broadcast/simd.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "brisel_kiln/src/core/broadcast/int_objects.h"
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
    if (compact_int_value(item, &out[i])) continue;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    out[i] = v;
  }
  return true;
}

// A list whose first item is a float is read as floats: an int or bool
// item counts as the float of the same value. An int that a double does not
// hold exactly refuses the list (its float would compare and compute with
// another number: the general road computes it exactly, as a scalar of
// that size is, float_scalar); so does an item of any other type (its
// conversion could run Python code, which the reading must not).
bool read_numbers(PyObject* list, Py_ssize_t begin, std::span<double> out) {
  PyObject* const* items = PySequence_Fast_ITEMS(list) + begin;
  for (std::size_t i = 0; i < out.size(); ++i) {
    PyObject* item = items[i];
    if (__builtin_expect(Py_TYPE(item) == &PyFloat_Type, 1)) {
      // The field itself: PyFloat_AS_DOUBLE asserts the type again.
      out[i] = reinterpret_cast<const PyFloatObject*>(item)->ob_fval;
      continue;
    }
    if (Py_TYPE(item) != &PyLong_Type && Py_TYPE(item) != &PyBool_Type) return false;
    const auto v = int_scalar(item);
    if (!v || *v < -kMaxExactDoubleInt || *v > kMaxExactDoubleInt) return false;
    out[i] = static_cast<double>(*v);
  }
  return true;
}

// Results into slots [begin, begin + values.size()) of a new list whose
// slots are still empty; false with the Python error set when making one
// fails (the slots filled so far stay filled, the list releases them).
bool fill_list(PyObject* list, Py_ssize_t begin, std::span<const std::int64_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    PyObject* o = is_small_int(v) ? small_int(v) : PyLong_FromLongLong(v);
    if (!o) return false;
    PyList_SET_ITEM(list, begin + static_cast<Py_ssize_t>(i), o);
  }
  return true;
}

// The same for the results of the target's own items `inputs` (their
// numbers `x`): a result equal to its input is that item itself.
bool fill_list(PyObject* list, Py_ssize_t begin, std::span<const std::int64_t> values,
               std::span<const std::int64_t> x, PyObject* const* inputs) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    PyObject* o = is_small_int(v) ? small_int(v) : v == x[i] ? Py_NewRef(inputs[i]) : PyLong_FromLongLong(v);
    if (!o) return false;
    PyList_SET_ITEM(list, begin + static_cast<Py_ssize_t>(i), o);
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
// step(begin, numbers) until one answers other than Next; answers the last
// step's answer (Decline where a chunk is not all numbers of T). Nothing
// runs Python in between, so the list keeps its length and its elements.
template <class T, class StepFn>
Step each_chunk(PyObject* target, StepFn&& step) {
  const Py_ssize_t n = PyList_GET_SIZE(target);
  T buffer[kChunk];
  Step last = Step::Next;
  for (Py_ssize_t begin = 0; begin < n && last == Step::Next; begin += kChunk) {
    std::span<T> numbers(buffer, static_cast<std::size_t>(std::min(kChunk, n - begin)));
    last = read_numbers(target, begin, numbers) ? step(begin, std::span<const T>(numbers)) : Step::Decline;
  }
  return last;
}

// each_chunk with steps that add their part to the result `out` (the step
// may create it on the first chunk). Done with `out` when every chunk went
// through; a decline or failure on a later chunk releases what the earlier
// ones built, so the only cost of a late decline is the wasted work.
template <class T, class StepFn>
SimdOutcome over_chunks(PyObject* target, PyObject*& out, StepFn&& step) {
  const Step last = each_chunk<T>(target, step);
  if (last == Step::Next) return SimdOutcome::built(out);
  Py_CLEAR(out);
  return last == Step::Fail ? SimdOutcome::built(nullptr) : SimdOutcome::declined();
}

// The results of one chunk into a new list: ints that equal their inputs
// are those items themselves.
template <class R, class T>
bool fill_results(PyObject* out, PyObject* target, Py_ssize_t begin, std::span<const R> results,
                  std::span<const T> numbers) {
  if constexpr (std::is_same_v<R, std::int64_t> && std::is_same_v<T, std::int64_t>) {
    return fill_list(out, begin, results, numbers, PySequence_Fast_ITEMS(target) + begin);
  } else {
    return fill_list(out, begin, results);
  }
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
    using R = typename std::decay_t<decltype(*results)>::value_type;
    return fill_results(out, target, begin, std::span<const R>(*results), numbers) ? Step::Next : Step::Fail;
  });
}

// Scratch arrays of the thread that a fast path fills and reads within one
// call and keeps from call to call (fresh memory costs more in first
// touches than the work it holds); one that grew past kKeptScratch elements
// is given back at the end of the call. A use takes room for `n` elements,
// left as they were (null when that memory cannot be had: the fast path
// declines); the call that makes it must not be re-entered (no Python code
// runs in between).
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

template <class T>
struct ScratchArray {
  std::unique_ptr<T[]> data;
  std::size_t capacity = 0;
};

template <class T>
class ScratchUse {
 public:
  ScratchUse(ScratchArray<T>& array, std::size_t n) : array_(array) {
    if (array_.capacity < n) {
      array_.data.reset();
      array_.data.reset(new (std::nothrow) T[n]);
      array_.capacity = array_.data ? n : 0;
    }
  }
  ~ScratchUse() {
    if (array_.capacity > kKeptScratch) {
      array_.data.reset();
      array_.capacity = 0;
    }
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  T* get() const { return array_.data.get(); }

 private:
  ScratchArray<T>& array_;
};

ScratchArray<Py_ssize_t>& kept_scratch() {
  thread_local ScratchArray<Py_ssize_t> kept;
  return kept;
}

// The elements themselves, in order, where mask(numbers) is non-zero: their
// places first (which reads and tests every element, and may decline), then
// a list of their number.
template <class T, class Mask>
SimdOutcome select_list(PyObject* target, Mask&& mask) {
  const ScratchUse use(kept_scratch(), static_cast<std::size_t>(PyList_GET_SIZE(target)));
  Py_ssize_t* const kept = use.get();
  if (!kept) return SimdOutcome::declined();
  Py_ssize_t count = 0;
  const Step read = each_chunk<T>(target, [&](Py_ssize_t begin, std::span<const T> numbers) {
    MaskVector keep = mask(numbers);
    for (std::size_t i = 0; i < keep.size(); ++i) {
      kept[count] = begin + static_cast<Py_ssize_t>(i);
      count += keep[i] != 0;
    }
    return Step::Next;
  });
  if (read != Step::Next) return SimdOutcome::declined();
  PyObject* out = PyList_New(count);
  if (!out) return SimdOutcome::built(nullptr);
  PyObject* const* items = PySequence_Fast_ITEMS(target);
  PyObject** into = PySequence_Fast_ITEMS(out);
  // The numbers as read: an item of the list's own kind is its own number,
  // any other (an int or bool of a float list) becomes one of that kind.
  PyTypeObject* const kind = std::is_same_v<T, double> ? &PyFloat_Type : &PyLong_Type;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = items[kept[i]];
    if (__builtin_expect(Py_TYPE(item) == kind, 1)) {
      into[i] = Py_NewRef(item);
    } else if (!(into[i] = PyFloat_FromDouble(static_cast<double>(PyLong_AsLongLong(item))))) {
      Py_DECREF(out);
      return SimdOutcome::built(nullptr);
    }
  }
  return SimdOutcome::built(out);
}

ScratchArray<std::uintptr_t>& placed_scratch() {
  thread_local ScratchArray<std::uintptr_t> placed;
  return placed;
}

// Whether results may go into `spare`: an exact list of the target's length
// that nothing but the caller references (its reference, and the target's
// too when the spare is the target).
bool usable_spare(PyObject* target, PyObject* spare) {
  return spare && PyList_CheckExact(spare) && PyList_GET_SIZE(spare) == PyList_GET_SIZE(target) &&
         Py_REFCNT(spare) == (spare == target ? 2 : 1);
}

// target OP s of an int list into the places of `spare` (usable_spare),
// whose items must all be exact ints (else *refused, nothing done, as when
// the scratch array cannot be had). An item that only the spare references
// and whose result has one digit takes that value in place: no int made,
// none freed. Every result's object is
// decided (and made) before the first is written, so a decline or a
// failure leaves the spare as it was; the writes then run no Python code
// (the items they drop are ints).
SimdOutcome map_into_spare(PyObject* target, PyObject* spare, ArithOp op, std::int64_t s, bool* refused) {
  const Py_ssize_t n = PyList_GET_SIZE(target);
  const ScratchUse use(placed_scratch(), static_cast<std::size_t>(n));
  // Per place: a new reference to its result, or (v << 1) | 1 for the
  // spare's own item to take the value v.
  std::uintptr_t* const placed = use.get();
  if (!placed) {
    *refused = true;
    return SimdOutcome::declined();
  }
  Py_ssize_t decided = 0;
  PyObject** const items = PySequence_Fast_ITEMS(spare);
  PyObject* const* const inputs = PySequence_Fast_ITEMS(target);
  const Step last = each_chunk<std::int64_t>(target, [&](Py_ssize_t begin, std::span<const std::int64_t> x) {
    auto results = i64_arith_scalar(op, x, s);
    if (!results) return Step::Decline;
    const std::int64_t* const r = results->data();
    for (std::size_t i = 0; i < x.size(); ++i) {
      const std::int64_t v = r[i];
      const Py_ssize_t at = begin + static_cast<Py_ssize_t>(i);
      PyObject* item = items[at];
      if (Py_TYPE(item) != &PyLong_Type) {
        *refused = true;
        return Step::Decline;
      }
      PyObject* o;
      if (is_small_int(v)) {
        o = small_int(v);
      } else if (is_one_digit(v) && is_sole_one_digit_int(item)) {
        placed[decided++] = (static_cast<std::uintptr_t>(v) << 1) | 1;
        continue;
      } else if (v == x[i]) {
        o = Py_NewRef(inputs[at]);
      } else if (!(o = PyLong_FromLongLong(v))) {
        return Step::Fail;
      }
      placed[decided++] = reinterpret_cast<std::uintptr_t>(o);
    }
    return Step::Next;
  });
  if (last != Step::Next) {
    for (Py_ssize_t i = 0; i < decided; ++i) {
      if (!(placed[i] & 1)) Py_DECREF(reinterpret_cast<PyObject*>(placed[i]));
    }
    return last == Step::Fail ? SimdOutcome::built(nullptr) : SimdOutcome::declined();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::uintptr_t p = placed[i];
    if (p & 1) {
      rewrite_one_digit_int(items[i], static_cast<std::intptr_t>(p) >> 1);
      continue;
    }
    PyObject* was = items[i];
    items[i] = reinterpret_cast<PyObject*>(p);
    Py_DECREF(was);
  }
  return SimdOutcome::built(Py_NewRef(spare));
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

SimdOutcome simd_broadcast_scalar(PyObject* target, std::string_view op, PyObject* scalar, PyObject* spare) {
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
    if (*arith != ArithOp::TrueDiv && usable_spare(target, spare)) {
      bool refused = false;
      SimdOutcome into = map_into_spare(target, spare, *arith, *s, &refused);
      if (!refused) return into;
    }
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
