#include "brisel_kiln/src/vm/ops/collections.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/small_ints.h"
#include "brisel_kiln/src/vm/ops/dict_entries.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"
#include "brisel_kiln/src/vm/ops/tuple_items.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"

namespace brisel::kiln::vm {
namespace collections_detail {

// A Python object of each value, in order; the values are released. Null
// entries stand for failed conversions (a Python error is then set).
std::vector<PyObject*> objects_of(std::span<const Value> values, StructRegistry* registry) {
  std::vector<PyObject*> out;
  out.reserve(values.size());
  for (Value v : values) out.push_back(value_to_py(v));
  release_owned_values(values, registry);
  return out;
}

void drop(std::vector<PyObject*>& objs) {
  for (PyObject* o : objs) Py_XDECREF(o);
  objs.clear();
}

bool any_null(const std::vector<PyObject*>& objs) {
  for (PyObject* o : objs)
    if (!o) return true;
  return false;
}

// As value_of_result, with failures as RuntimeError and the Python display text.
HostResult<Value> into_value_as_runtime(PyObject* obj) {
  if (!obj) return unexpected(runtime_error_from_pyerr());
  auto v = value_from_py_taking(obj);
  if (!v) return unexpected(runtime_error_from_pyerr());
  return *v;
}

// The items to unpack, the usual few in place: borrowed from a tuple that
// the caller's value keeps alive, or new references (a list's items as they
// are now, an iterator's items), dropped with the list.
class ItemList {
 public:
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    if (owned_) {
      for (std::size_t i = 0; i < size_; ++i) Py_DECREF(data_[i]);
    }
  }

  void borrow(PyObject** items, std::size_t n) {
    data_ = items;
    size_ = n;
    owned_ = false;
  }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // Takes over the reference.
  void append(PyObject* item) {
    if (size_ == capacity_) grow(2 * capacity_);
    data_[size_++] = item;
  }
  std::size_t size() const { return size_; }
  PyObject* const* data() const { return data_; }

 private:
  void grow(std::size_t n) {
    std::vector<PyObject*> bigger(n);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = n;
  }

  PyObject* in_place_[8];
  std::vector<PyObject*> heap_;
  PyObject** data_ = in_place_;
  std::size_t size_ = 0;
  std::size_t capacity_ = std::size(in_place_);
  bool owned_ = true;
};

// Every item of `value`'s iterator into `items`; the value stays the
// caller's (an exact tuple's items are borrowed from it).
HostResult<void> collect_items(Value value, ItemList& items) {
  PyObject* obj = value.is_pyobj() ? object_table().peek(value.index()) : nullptr;
  PyObject* owned = nullptr;
  if (!obj) {
    // An immediate word, or a handle the table refuses (value_to_py reports it).
    owned = obj = value_to_py(value);
    if (!obj) return unexpected(vm_error_from_pending_pyerr());
  }
  if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
    // The items as they are now, without an iterator.
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj));
    PyObject** src = PySequence_Fast_ITEMS(obj);
    if (PyTuple_CheckExact(obj) && !owned) {
      items.borrow(src, n);
      return {};
    }
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.append(Py_NewRef(src[i]));
    Py_XDECREF(owned);
    return {};
  }
  PyObject* it = PyObject_GetIter(obj);
  if (!it) {
    PyErr_Clear();
    PyObject* n = PyType_GetName(Py_TYPE(obj));
    const char* s = n ? PyUnicode_AsUTF8(n) : nullptr;
    std::string name = s ? s : "value";
    if (!s) PyErr_Clear();
    Py_XDECREF(n);
    Py_XDECREF(owned);
    return unexpected(VMError::type_error("Cannot unpack non-iterable " + name));
  }
  while (PyObject* item = PyIter_Next(it)) items.append(item);
  Py_DECREF(it);
  Py_XDECREF(owned);
  if (PyErr_Occurred()) return unexpected(vm_error_from_pending_pyerr());
  return {};
}

// Converts items[from, to) from the last backwards into `out`; on failure
// the values made so far are released.
HostResult<void> convert_backwards(PyObject* const* items, std::size_t from, std::size_t to, Value* out,
                                   StructRegistry* registry) {
  Value* next = out;
  for (std::size_t i = to; i > from; --i) {
    std::optional<Value> v = value_from_py(items[i - 1]);
    if (!v) {
      HostResult<void> failed = unexpected(vm_error_from_pending_pyerr());
      release_owned_values(std::span<const Value>(out, next), registry);
      return failed;
    }
    *next++ = *v;
  }
  return {};
}

// The key of an item operation as a new reference, its word given up: the
// object of a handle (the slot's own reference when it was the last handle),
// a new object for an immediate word. Null, with nothing done, for the other
// words and for a handle the table's common case does not take (the host's
// path decides those).
PyObject* take_key(Value key) {
  if (key.is_pyobj()) {
    ObjectTable* table = made_object_table();
    bool last = false;
    PyObject* obj = table ? table->try_take(key.index(), &last) : nullptr;
    if (!obj) return nullptr;
    return last ? obj : Py_NewRef(obj);
  }
  if (key.is_int() || key.is_float() || key.is_bool() || key.is_nil()) {
    PyObject* obj = value_to_py(key);
    if (!obj) PyErr_Clear();  // the general path converts it again and reports
    return obj;
  }
  return nullptr;
}

namespace {

// object_value apart from a freed slot taken at once (a null object, a new
// slot, a table error), out of line (and internal, reached by a direct jump)
// so that the common case needs no stack frame.
[[gnu::noinline]] HostResult<Value> object_value_rest(PyObject* obj) {
  if (!obj) return unexpected(vm_error_from_pending_pyerr());
  auto handle = object_table().insert(obj);
  if (!handle) {
    Py_DECREF(obj);
    value::note_fatal_error(handle.error().message);
    return unexpected(VMError::runtime_error(handle.error().message));
  }
  return Value::pyobj(*handle);
}

}  // namespace

// A new object (taken) that value_from_py would give a slot of its own (a
// str, list or tuple of the exact type) as a value: its reference goes to
// the table.
HostResult<Value> object_value(PyObject* obj) {
  ObjectTable* table = made_object_table();
  std::uint32_t index;
  if (__builtin_expect(obj && table, 1) && table->try_insert(obj, &index)) return Value::pyobj(index);
  return object_value_rest(obj);
}

// The decimal text of `n` (what str() of the int gives) ending at `end`,
// which has room for 20 characters before it; answers where it starts. The
// ints of f-strings have a few digits, which a loop writes in fewer
// instructions than the general conversion takes to begin.
// Two digits a step, from a table of the hundred pairs.
inline char* decimal_text(char* end, std::int64_t n) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  while (u >= 100) {
    const std::uint64_t pair = (u % 100) * 2;
    u /= 100;
    end -= 2;
    end[0] = kPairs[pair];
    end[1] = kPairs[pair + 1];
  }
  if (u >= 10) {
    end -= 2;
    end[0] = kPairs[u * 2];
    end[1] = kPairs[u * 2 + 1];
  } else {
    *--end = static_cast<char>('0' + u);
  }
  if (n < 0) *--end = '-';
  return end;
}

// `n` characters from `from` to `to`: short texts (most parts of an
// f-string) without a call, as two moves that may overlap.
inline void copy_text(Py_UCS1* to, const void* from, std::size_t n) {
  const auto* f = static_cast<const Py_UCS1*>(from);
  if (n > 16) {
    std::memcpy(to, f, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, f, 8);
    std::memcpy(&tail, f + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, f, 4);
    std::memcpy(&tail, f + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = f[0];
    to[n / 2] = f[n / 2];
    to[n - 1] = f[n - 1];
  }
}

// The ASCII text of `n` as a new str: what str() of the int gives.
PyObject* int_text(std::int64_t n) {
  char digits[24];
  const char* start = decimal_text(digits + sizeof digits, n);
  const Py_ssize_t len = digits + sizeof digits - start;
  PyObject* str = PyUnicode_New(len, 127);
  if (str) copy_text(PyUnicode_1BYTE_DATA(str), start, static_cast<std::size_t>(len));
  return str;
}

// FormatValue without a spec, as str() or with no conversion, of the words
// whose text needs no Python call: an int's digits, and an exact str, which
// is its own text (the same object, so the same word). Nullopt otherwise;
// the value stays the caller's then.
std::optional<HostResult<Value>> format_plain(Value value, unsigned conversion) {
  if ((conversion & 3) > 1) return std::nullopt;
  if (value.is_int()) return object_value(int_text(value.as_int()));
  if (value.is_pyobj()) {
    PyObject* obj = object_table().peek(value.index());
    if (obj && PyUnicode_CheckExact(obj)) return HostResult<Value>(value);
  }
  return std::nullopt;
}

// The text of a finite `x` with `precision` decimals (at most 4) as the
// fixed conversion writes it, for the values whose exact product with
// 10^precision fits 128 bits: x is m * 2^e (m an integer below 2^53), so
// x * 10^precision is m * 10^precision shifted by e, and the bits shifted
// out are the exact remainder, rounded half to even as the conversion
// rounds. Null where the value is beyond that (the caller converts), else
// the end of the text written at `out` (room for 64 characters).
char* fixed_decimals(double x, int precision, char* out) {
  static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000};
  if (precision > 4) return nullptr;
  // |x| = m * 2^(exp - 52) from its bits (a normal number's hidden bit
  // set; a subnormal is far below the range taken here).
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased - 1023 > 60 || biased - 1023 < -61) return nullptr;
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 52 - (biased - 1023);  // a right shift by `shift` (left when negative)
  using u128 = unsigned __int128;
  const u128 n = static_cast<u128>(m) * kPowers[precision];
  u128 q;
  if (shift <= 0) {
    q = n << -shift;
  } else {
    q = n >> shift;
    const u128 rest = n - (q << shift);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  // The digits of q, the point `precision` places from the right.
  char digits[48];
  char* d = digits + sizeof digits;
  int written = 0;
  // The wide division only for the digits past 64 bits.
  while (q >> 64 != 0) {
    *--d = static_cast<char>('0' + static_cast<int>(q % 10));
    q /= 10;
    ++written;
  }
  auto low = static_cast<std::uint64_t>(q);
  do {
    *--d = static_cast<char>('0' + static_cast<int>(low % 10));
    low /= 10;
    ++written;
  } while (low != 0);
  while (written < precision + 1) {
    *--d = '0';
    ++written;
  }
  char* o = out;
  if (std::signbit(x)) *o++ = '-';
  const int whole = written - precision;
  std::memcpy(o, d, static_cast<std::size_t>(whole));
  o += whole;
  if (precision > 0) {
    *o++ = '.';
    std::memcpy(o, d + whole, static_cast<std::size_t>(precision));
    o += precision;
  }
  return o;
}

// FormatValue with the spec ".Nf" (N one or two digits), no conversion, of
// a float (a word or an exact float object): float.__format__ gives for such
// a spec the text of the one conversion below, with nothing around it (no
// sign option, width or grouping), so the method's lookup, its spec parser
// and its writer are left out. Nullopt, the words the caller's, otherwise.
std::optional<HostResult<Value>> format_fixed_float(Value value, Value spec, unsigned conversion,
                                                    StructRegistry* registry) {
  if ((conversion & 3) != 0 || !spec.is_pyobj()) return std::nullopt;
  ObjectTable& table = object_table();
  double x;
  if (value.is_float()) {
    x = value.as_double();
  } else if (PyObject* obj = value.is_pyobj() ? table.peek(value.index()) : nullptr; obj && PyFloat_CheckExact(obj)) {
    x = PyFloat_AS_DOUBLE(obj);
  } else {
    return std::nullopt;
  }
  PyObject* text = table.peek(spec.index());
  if (!text || !PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return std::nullopt;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const Py_UCS1* c = PyUnicode_1BYTE_DATA(text);
  if (n < 3 || n > 4 || c[0] != '.' || c[n - 1] != 'f') return std::nullopt;
  int precision = 0;
  for (Py_ssize_t i = 1; i + 1 < n; ++i) {
    if (c[i] < '0' || c[i] > '9') return std::nullopt;
    precision = precision * 10 + (c[i] - '0');
  }
  PyObject* out;
  // A finite number's digits, exact and rounded half to even as that
  // conversion rounds them, written here and copied into an ASCII str; the
  // longest (a 309-digit whole part, 99 decimals) fits. inf and nan keep
  // the conversion's own spelling.
  char written[512];
  char* const short_end = std::isfinite(x) ? fixed_decimals(x, precision, written) : nullptr;
  const std::to_chars_result r =
      short_end       ? std::to_chars_result{short_end, std::errc{}}
      : std::isfinite(x) ? std::to_chars(written, written + sizeof written, x, std::chars_format::fixed, precision)
                         : std::to_chars_result{nullptr, std::errc::value_too_large};
  if (r.ec == std::errc{}) {
    const auto length = static_cast<Py_ssize_t>(r.ptr - written);
    out = PyUnicode_New(length, 127);
    if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), written, static_cast<std::size_t>(length));
  } else {
    char* digits = PyOS_double_to_string(x, 'f', precision, 0, nullptr);
    if (!digits) {
      PyErr_Clear();
      return std::nullopt;
    }
    out = PyUnicode_FromStringAndSize(digits, static_cast<Py_ssize_t>(std::strlen(digits)));
    PyMem_Free(digits);
  }
  if (!out) {
    PyErr_Clear();
    return std::nullopt;
  }
  release_owned_value(spec, registry);
  release_owned_value(value, registry);
  return object_value(out);
}

// The fields of a str the caller has tested, read as CPython's inline forms
// read them but without their type asserts, which a build without NDEBUG
// keeps (several per part of every f-string).
inline const PyASCIIObject* str_header(PyObject* o) { return reinterpret_cast<const PyASCIIObject*>(o); }
inline Py_ssize_t str_length(PyObject* o) { return str_header(o)->length; }
inline bool str_is_ascii(PyObject* o) { return str_header(o)->state.ascii; }
inline bool str_is_1byte(PyObject* o) { return str_header(o)->state.kind == PyUnicode_1BYTE_KIND; }
inline const Py_UCS1* str_1byte_data(PyObject* o) {
  const PyASCIIObject* a = str_header(o);
  if (!a->state.compact) return static_cast<const Py_UCS1*>(reinterpret_cast<const PyUnicodeObject*>(o)->data.any);
  if (a->state.ascii) return reinterpret_cast<const Py_UCS1*>(a + 1);
  return reinterpret_cast<const Py_UCS1*>(reinterpret_cast<const PyCompactUnicodeObject*>(o) + 1);
}

// The number of characters decimal_text writes for `n`.
inline Py_ssize_t decimal_length(std::int64_t n) {
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  Py_ssize_t len = n < 0 ? 2 : 1;
  for (; u >= 10000; u /= 10000) len += 4;
  return len + (u >= 10) + (u >= 100) + (u >= 1000);
}

// BuildString when every part is an exact str of one byte per character
// (ASCII or Latin-1 text, what f-strings mostly join), or an Int at an index
// set in `int_parts`, which stands for its digits: the characters copied
// into one new str (a new reference), without the round trip through UTF-8.
// The parts are taken on success and on failure, but those set in `lent`,
// exact strs the caller keeps (read, never given up); nullopt leaves them
// all with the caller.
//
// The lengths are summed first (an Int's from its digit count), so that
// the text is written once, straight into the new str, from its end back:
// an Int's digits come out last digit first, where they belong.
std::optional<HostResult<PyObject*>> build_string_object(std::span<const Value> parts, std::uint32_t int_parts,
                                                         std::uint32_t lent) {
  constexpr std::size_t kMax = ObjectTable::kBatch;
  const std::size_t n = parts.size();
  if (n > kMax) return std::nullopt;
  const auto plain = [](PyObject* o) { return PyUnicode_CheckExact(o) && str_is_1byte(o); };
  ObjectTable* table = made_object_table();
  Py_ssize_t total = 0;
  Py_UCS4 maxchar = 127;
  // The str parts' handles are given up together, with their test, under
  // one lock of the table; the Ints (the bits of `ints`) are digits; the
  // lent strs are read where they lie.
  std::uint32_t handles[kMax];
  std::size_t texts = 0;
  std::uint32_t ints = 0;
  PyObject* lent_objs[kMax];
  for (std::size_t i = 0; i < n; ++i) {
    const Value part = parts[i];
    if (((int_parts >> i) & 1) && part.is_int()) {
      ints |= 1u << i;
      total += decimal_length(part.as_int());
    } else if (!part.is_pyobj()) {
      return std::nullopt;
    } else if ((lent >> i) & 1) {
      // The interpreter lock is held and the lender keeps the handle.
      PyObject* o = table ? table->peek_attached(part.index()) : nullptr;
      if (!o || !plain(o)) return std::nullopt;
      lent_objs[i] = o;
      if (!str_is_ascii(o)) maxchar = 255;
      total += str_length(o);
    } else {
      handles[texts++] = part.index();
    }
  }
  // The strs taken, in part order.
  PyObject* objs[kMax];
  bool last[kMax];
  // No handle to give up: the table left alone. One (an f-string's usual
  // text piece beside the lent ones) without the batch's loops.
  const int got = texts == 0 ? 1
                  : !table   ? -1
                  : texts == 1 ? table->try_take_if(handles[0], plain, &objs[0], &last[0])
                               : table->try_take_all_if(handles, texts, plain, objs, last);
  if (got == 0) return std::nullopt;
  if (got == 1) {
    for (std::size_t t = 0; t < texts; ++t) {
      PyObject* o = objs[t];
      if (!last[t]) Py_INCREF(o);
      if (!str_is_ascii(o)) maxchar = 255;
      total += str_length(o);
    }
  } else {
    for (std::size_t t = 0; t < texts; ++t) {
      PyObject* o = object_table().peek(handles[t]);
      if (!o || !plain(o)) return std::nullopt;
      objs[t] = o;
      if (!str_is_ascii(o)) maxchar = 255;
      total += str_length(o);
    }
  }
  PyObject* str = PyUnicode_New(total, maxchar);
  if (!str) {
    if (got != 1) {
      PyErr_Clear();  // the parts are still the caller's: the general path answers for it
      return std::nullopt;
    }
    for (std::size_t t = 0; t < texts; ++t) Py_DECREF(objs[t]);
    return HostResult<PyObject*>(unexpected(vm_error_from_pending_pyerr()));
  }
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)) + total;
  for (std::size_t i = n, t = texts; i-- > 0;) {
    if ((ints >> i) & 1) {
      out = decimal_text(out, parts[i].as_int());
      continue;
    }
    PyObject* o = (lent >> i) & 1 ? lent_objs[i] : objs[--t];
    const Py_ssize_t len = str_length(o);
    out -= len;
    copy_text(reinterpret_cast<Py_UCS1*>(out), str_1byte_data(o), static_cast<std::size_t>(len));
  }
  // What the parts give up once the text is made: the references taken, or
  // else the words.
  if (got == 1) {
    for (std::size_t t = 0; t < texts; ++t) Py_DECREF(objs[t]);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (!((lent >> i) & 1)) release_holding_gil(parts[i], nullptr);
    }
  }
  return HostResult<PyObject*>(str);
}

// build_string_object's str as a value.
std::optional<HostResult<Value>> build_string_plain(std::span<const Value> parts, std::uint32_t int_parts = 0,
                                                    std::uint32_t lent = 0) {
  auto r = build_string_object(parts, int_parts, lent);
  if (!r) return std::nullopt;
  if (!*r) return HostResult<Value>(unexpected(std::move(r->error())));
  return object_value(**r);
}

}  // namespace collections_detail

namespace collections_detail {

}  // namespace collections_detail

PyObject* item_key_object(Value key, bool taking) {
  using collections_detail::take_key;
  if (taking) return take_key(key);
  if (key.is_pyobj()) {
    PyObject* obj = object_table().peek(key.index());
    return obj ? Py_NewRef(obj) : nullptr;
  }
  if (key.is_int() || key.is_float() || key.is_bool() || key.is_nil()) {
    PyObject* obj = value_to_py(key);
    if (!obj) PyErr_Clear();  // the general path converts it again and reports
    return obj;
  }
  return nullptr;
}

namespace collections_detail {

// get_item_taking, or with both words borrowed when not `taking`.
std::optional<HostResult<Value>> get_item_fast(Value object, Value key, bool taking) {
  if (!object.is_pyobj()) return std::nullopt;
  // A borrowed handle key is read with the container, under one lock.
  PyObject* key_obj = nullptr;
  PyObject* obj;
  if (taking || !key.is_pyobj() || !object_table().try_peek_two(object.index(), key.index(), &obj, &key_obj)) {
    key_obj = nullptr;
    obj = object_table().peek(object.index());
  }
  if (!obj) return std::nullopt;
  PyTypeObject* type = Py_TYPE(obj);
  const bool dict = type == &PyDict_Type;
  if (!dict && type != &PyList_Type && type != &PyTuple_Type) return std::nullopt;
  if (!dict && key.is_int()) {
    // An int in range: the item itself, without an int object.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    std::int64_t i = key.as_int();
    if (i < 0) i += n;
    if (i >= 0 && i < n) {
      std::optional<Value> v = value_from_py(PySequence_Fast_GET_ITEM(obj, i));
      HostResult<Value> r = v ? HostResult<Value>(*v) : HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
      if (taking) release_holding_gil(object, nullptr);
      return r;
    }
  }
  if (dict && key_obj && Py_TYPE(key_obj) == &PyUnicode_Type) {
    // A str key (borrowed, so not `taking`) found where it lies in a table
    // of strs: no comparison runs, nothing needs holding.
    PyObject** slot;
    if (find_str_entry_by_text(obj, key_obj, &slot) == StrKeyLookup::Found) {
      // A number, None or a bool is its word; anything else converts as
      // the lookup's own result would.
      if (Value word; tuple_item_word(*slot, &word) == 1) return HostResult<Value>(word);
      return value_of_result(Py_NewRef(*slot));
    }
  }
  // A borrowed container is held while Python code may run (a key's
  // comparison), so that nothing done to its owner frees it meanwhile; an
  // int index in range above runs none.
  PyRef held(taking ? nullptr : Py_NewRef(obj));
  PyObject* k = key_obj ? Py_NewRef(key_obj) : item_key_object(key, taking);
  if (!k) return std::nullopt;
  PyObject* r = nullptr;
  if (dict) {
    // A missing key raises what the subscript raises: KeyError with the key
    // as its one argument (a tuple key stays one argument).
    if (PyDict_GetItemRef(obj, k, &r) == 0) {
      if (PyObject* args = PyTuple_Pack(1, k)) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
      }
    }
  } else {
    r = PyObject_GetItem(obj, k);
  }
  // The subscript's failure as the host's getitem gives it (value_of_item).
  HostResult<Value> out = value_of_item(r);
  Py_DECREF(k);
  if (taking) release_holding_gil(object, nullptr);
  return out;
}

}  // namespace collections_detail

bool read_sequence_item(Value object, Value key, Value* out, StructRegistry* registry) {
  if (!object.is_pyobj() || !key.is_int()) return false;
  ObjectTable* table = made_object_table();
  // The loops read it, attached to the interpreter and holding the
  // container's handle: no lock for the peek.
#ifdef Py_GIL_DISABLED
  PyObject* obj = table ? table->peek(object.index()) : nullptr;
#else
  PyObject* obj = table ? table->peek_attached(object.index()) : nullptr;
#endif
  if (!obj) return false;
  PyTypeObject* type = Py_TYPE(obj);
  // The item is read through the exact type's own layout: the access
  // macros' checks would test again what the type test above decided.
  PyObject* const* items;
  if (type == &PyList_Type) items = reinterpret_cast<PyListObject*>(obj)->ob_item;
  else if (type == &PyTuple_Type) items = reinterpret_cast<PyTupleObject*>(obj)->ob_item;
  else return false;
  const Py_ssize_t n = reinterpret_cast<PyVarObject*>(obj)->ob_size;
  std::int64_t i = key.as_int();
  if (i < 0) i += n;
  if (i < 0 || i >= n) return false;
  PyObject* item = items[i];
  PyTypeObject* item_type = Py_TYPE(item);
  if (item_type == &PyFloat_Type) {
    *out = Value::from_double(PyFloat_AS_DOUBLE(item));
    return true;
  }
  if (item_type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
    *out = Value::int47(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
    return true;
  }
  // A str (a list of words or pieces): a slot of its own at once, as the
  // general conversion gives it, without its probes.
  if (item_type == &PyUnicode_Type) {
    std::optional<Value> v = handle_value_taking(Py_NewRef(item));
    if (!v) {
      PyErr_Clear();
      return false;
    }
    *out = *v;
    return true;
  }
  // A function value (a list of callbacks): its word at once, without the
  // general conversion's type probes and borrow.
  if (vmfunction_word(item, out)) return true;
  // A struct's face (a list of structs) is its instance's word, as the
  // general conversion takes the handle again, without its probes. Its
  // type is made at run time, as no exact builtin type below is.
  if (item_type->tp_flags & Py_TPFLAGS_HEAPTYPE) return registry && face_struct_word(item, *registry, out);
  // The other builtin values as get_item_fast converts them (objects of
  // other types may run Python code on the way); a failure is left for it
  // to report.
  if (item != Py_None && item_type != &PyBool_Type && item_type != &PyLong_Type && item_type != &PyUnicode_Type &&
      item_type != &PyList_Type && item_type != &PyTuple_Type && item_type != &PyDict_Type && item_type != &PySet_Type) {
    return false;
  }
  std::optional<Value> v = value_from_py(item);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  *out = *v;
  return true;
}

bool read_tuple_items(Value object, std::uint32_t n, Value* out) {
  if (!object.is_pyobj() || n > ObjectTable::kBatch) return false;
  ObjectTable* table = made_object_table();
  if (!table) return false;
  // Numbers and None become words; the strings and containers that get a
  // slot of their own are named in `own` (their places in `own_at`). Only
  // the types whose conversion runs no Python code; -1 refuses the value.
  std::uint32_t own_at[ObjectTable::kBatch];
  const auto pick = [n, out, &own_at](PyObject* obj, PyObject** own) __attribute__((always_inline)) -> int {
    if (!PyTuple_CheckExact(obj) || PyTuple_GET_SIZE(obj) != static_cast<Py_ssize_t>(n)) return -1;
    int owns = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(obj, i);
      const int word = tuple_item_word(item, &out[i]);
      if (word < 0) return -1;
      if (word == 0) {
        own[owns] = item;
        own_at[owns++] = i;
      }
    }
    return owns;
  };
  // The tuple read and its items' slots taken under one lock; the items
  // gain their references after it (the tuple holds them meanwhile).
  PyObject* obj;
  PyObject* own[ObjectTable::kBatch];
  std::uint32_t handles[ObjectTable::kBatch];
  std::size_t owns = 0;
  const int got = table->try_peek_insert(object.index(), pick, &obj, own, handles, &owns);
  if (got == 0) return false;
  if (got == 1) {
    for (std::size_t j = 0; j < owns; ++j) {
      Py_INCREF(own[j]);
      out[own_at[j]] = Value::pyobj(handles[j]);
    }
    return true;
  }
  // A contended lock or no freed slots: the read, then a slot each.
  obj = table->peek(object.index());
  const int picked = obj ? pick(obj, own) : -1;
  if (picked < 0) return false;
  for (int j = 0; j < picked; ++j) {
    std::optional<Value> v = value_from_py(own[j]);
    if (!v) {
      PyErr_Clear();  // the instructions one by one convert it again and report
      for (int m = 0; m < j; ++m) release_holding_gil(out[own_at[m]], nullptr);
      return false;
    }
    out[own_at[j]] = *v;
  }
  return true;
}

std::optional<HostResult<Value>> get_item_taking(Value object, Value key) {
  return collections_detail::get_item_fast(object, key, true);
}

std::optional<HostResult<Value>> get_item_borrowing(Value object, Value key) {
  return collections_detail::get_item_fast(object, key, false);
}

namespace collections_detail {

// The found entry `slot` of an unwatched exact dict takes `value` (a
// number, nil or a bool): an int only the dict holds takes a new value of
// one digit itself (as the counter updates write it, dict_items.h), any
// other value a new object of its own. False: no memory for that object
// (the error set, the dict as it was).
bool replace_int_entry(PyObject* obj, PyObject** slot, Value value) {
  PyObject* old = *slot;
  if (value.is_int() && Py_TYPE(old) == &PyLong_Type && Py_REFCNT(old) == 1) {
    const std::int64_t n = value.as_int();
    auto& lv = reinterpret_cast<PyLongObject*>(old)->long_value;
    if (lv.lv_tag < (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS) && !small_int_object(n) &&
        n > -(std::int64_t{1} << PyLong_SHIFT) && n < (std::int64_t{1} << PyLong_SHIFT)) {
      lv.lv_tag = (std::uintptr_t{1} << _PyLong_NON_SIZE_BITS) | (n < 0 ? 2u : 0u);
      lv.ob_digit[0] = static_cast<digit>(n < 0 ? -n : n);
      note_dict_value_replaced(obj);
      return true;
    }
  }
  // A new int of its own (not the conversions' kept one), so that the next
  // store may write it in place; a shared small int is the shared object.
  PyObject* v = value.is_int() && !small_int_object(value.as_int()) ? PyLong_FromLongLong(value.as_int())
                                                                    : value_to_py(value);
  if (!v) return false;
  replace_entry_value(obj, slot, v);
  return true;
}

// The store of set_item_taking into a dict or list `obj`, with the key `k`
// (taken) and the value given up.
HostResult<void> store_item(PyObject* obj, PyObject* k, Value value, StructRegistry* registry) {
  PyObject* v = value_to_py_taking(value, registry);
  if (!v) {
    // Not converted (out of memory): nothing is stored.
    Py_DECREF(k);
    return unexpected(vm_error_from_pending_pyerr());
  }
  if (Py_TYPE(obj) == &PyDict_Type && Py_TYPE(k) == &PyUnicode_Type && dict_unwatched(obj) &&
      dict_takes_untracked(obj, v)) {
    // A str key's entry found in a table of strs takes the value itself:
    // the store's own lookup and insertion passed over.
    PyObject** slot;
    if (find_str_entry_by_text(obj, k, &slot) == StrKeyLookup::Found) {
      replace_entry_value(obj, slot, v);
      Py_DECREF(k);
      return HostResult<void>();
    }
  }
  const int rc = Py_TYPE(obj) == &PyDict_Type ? PyDict_SetItem(obj, k, v) : PyObject_SetItem(obj, k, v);
  HostResult<void> out;
  if (rc < 0) out = unexpected(item_error_from_pyerr());
  Py_DECREF(v);
  Py_DECREF(k);
  return out;
}

}  // namespace collections_detail

std::optional<HostResult<void>> set_item_taking(Value object, Value key, Value value, StructRegistry* registry) {
  if (!object.is_pyobj()) return std::nullopt;
  if (key.is_int() && !value.is_struct() && !value.is_vmfunc()) {
    // An int index in range of an exact list: the item replaced in place,
    // without an int object for the index or the list's own subscript, the
    // list's handle given up with its test under one lock of the table.
    // (A struct or function value's Python object is left to the general
    // store: making it may run Python code.)
    std::int64_t i = key.as_int();
    const auto in_range = [&i](PyObject* o) {
      if (Py_TYPE(o) != &PyList_Type) return false;
      const Py_ssize_t n = reinterpret_cast<PyVarObject*>(o)->ob_size;
      if (i < 0) i += n;
      return i >= 0 && i < n;
    };
    ObjectTable* table = made_object_table();
    PyObject* obj;
    bool last = false;
    if (__builtin_expect(table != nullptr, 1) && table->try_take_if(object.index(), in_range, &obj, &last) == 1) {
      PyObject** slot = &reinterpret_cast<PyListObject*>(obj)->ob_item[i];
      PyObject* old = *slot;
#ifndef Py_GIL_DISABLED
      if (value.is_float() && Py_IS_TYPE(old, &PyFloat_Type) && Py_REFCNT(old) == 1) {
        // A float only this list holds takes the new number itself: no
        // program can tell it from a new float in its place.
        reinterpret_cast<PyFloatObject*>(old)->ob_fval = value.as_double();
        if (last) Py_DECREF(obj);
        return HostResult<void>();
      }
#endif
      // Converting the other words runs no Python code: the list is as it was.
      *slot = value_to_py_taking(value, registry);
      // The old item goes while the list is still held; nothing reads the
      // list after it when another handle holds the list.
      Py_DECREF(old);
      if (last) Py_DECREF(obj);
      return HostResult<void>();
    }
  }
  if (key.is_int() && (value.is_int() || value.is_float() || value.is_nil() || value.is_bool())) {
    // An Int key of an exact dict: its entry found in the dict's table by
    // the key's value (no key object made), the value replaced there; an
    // absent key stored by the dict's own insertion. A number, nil or a
    // bool converts without running Python code, and the old value of a
    // found entry is dropped after, as the store itself drops it.
    ObjectTable* table = made_object_table();
    PyObject* obj;
    bool last = false;
    const auto exact_dict = [](PyObject* o) { return Py_TYPE(o) == &PyDict_Type; };
    if (__builtin_expect(table != nullptr, 1) && table->try_take_if(object.index(), exact_dict, &obj, &last) == 1) {
      const StrKeySlot at = find_int_slot(obj, key.as_int());
      HostResult<void> out;
      if (at.where == StrKeyLookup::Found && dict_unwatched(obj)) {
        if (!collections_detail::replace_int_entry(obj, at.value, value)) out = unexpected(vm_error_from_pending_pyerr());
      } else {
        // The dict's own store, which compares the key with the entries of
        // its hash as the subscript does.
        PyObject* k = int_to_py(key.as_int());
        PyObject* v = k ? value_to_py(value) : nullptr;
        if (!v || PyDict_SetItem(obj, k, v) < 0) out = unexpected(vm_error_from_pending_pyerr());
        Py_XDECREF(v);
        Py_XDECREF(k);
      }
      if (last) Py_DECREF(obj);
      return out;
    }
  }
  if (key.is_pyobj()) {
    // Both handles given up under one lock: the container held by the
    // reference its handle leaves until the store is done.
    ObjectTable* table = made_object_table();
    PyObject* obj;
    PyObject* k;
    bool last_obj;
    bool last_k;
    auto dict_or_list = [](PyObject* o) { return Py_TYPE(o) == &PyDict_Type || Py_TYPE(o) == &PyList_Type; };
    if (__builtin_expect(table != nullptr, 1) &&
        table->try_take_two_if(object.index(), key.index(), dict_or_list, &obj, &k, &last_obj, &last_k)) {
      if (!last_obj) Py_INCREF(obj);
      if (!last_k) Py_INCREF(k);
      HostResult<void> out = collections_detail::store_item(obj, k, value, registry);
      Py_DECREF(obj);
      return out;
    }
  }
  PyObject* obj = object_table().peek(object.index());
  if (!obj) return std::nullopt;
  if (Py_TYPE(obj) != &PyDict_Type && Py_TYPE(obj) != &PyList_Type) return std::nullopt;
  PyObject* k = collections_detail::take_key(key);
  if (!k) return std::nullopt;
  HostResult<void> out = collections_detail::store_item(obj, k, value, registry);
  release_holding_gil(object, nullptr);
  return out;
}

HostResult<Value> build_sequence(VM& vm, SequenceKind kind, std::span<const Value> values, StructRegistry* registry) {
  const auto n = static_cast<Py_ssize_t>(values.size());
  const bool tuple = kind == SequenceKind::Tuple;
  PyObject* seq = tuple ? PyTuple_New(n) : PyList_New(n);
  if (!seq) {
    release_owned_values(values, registry);
    // Out of memory: Python's MemoryError is pending, and a message of our
    // own would need memory too.
    if (PyErr_Occurred()) return unexpected(vm_error_from_pending_pyerr());
    return unexpected(VMError::runtime_error(tuple ? "WeirdError: BuildTuple could not make a tuple"
                                                   : "WeirdError: could not make a list"));
  }
  // Each value's object goes straight into its place: a handle that was the
  // last of its slot hands its reference over without a count changing.
  PyObject** items = PySequence_Fast_ITEMS(seq);
  ObjectTable* table = made_object_table();
  bool last[2];
  std::uint32_t index;
  if (n == 2 && kind != SequenceKind::Set && values[0].is_pyobj() && values[1].is_pyobj() && table &&
      table->try_take_two_insert(values[0].index(), values[1].index(), seq, &items[0], &items[1], &last[0],
                                 &last[1], &index)) {
    // A pair of handles (a tree's node) given up, and the pair's own slot
    // taken, under one lock.
    for (int i = 0; i < 2; ++i) {
      if (!last[i]) Py_INCREF(items[i]);
    }
    return Value::pyobj(index);
  }
  if (n == 2 && values[0].is_pyobj() && values[1].is_pyobj() && table &&
      table->try_take_two_if(values[0].index(), values[1].index(), [](PyObject*) { return true; }, &items[0],
                             &items[1], &last[0], &last[1])) {
    // A pair of handles given up under one lock.
    for (int i = 0; i < 2; ++i) {
      if (!last[i]) Py_INCREF(items[i]);
    }
  } else {
    bool converted = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // None, the empty slot of a tree's leaf, needs no conversion.
      items[i] = values[i].is_nil() ? Py_NewRef(Py_None) : value_to_py_taking(values[i], registry);
      converted = converted && items[i];
    }
    if (!converted) {
      // The sequence drops the items made (its empty places are null); the
      // first failure's error is the one left set.
      PyObject* exc = PyErr_GetRaisedException();
      Py_DECREF(seq);
      PyErr_SetRaisedException(exc);
      return unexpected(vm_error_from_pending_pyerr());
    }
  }
  if (kind != SequenceKind::Set) return collections_detail::object_value(seq);
  if (!vm.cached_set) {
    PyObject* builtins = PyImport_ImportModule("builtins");
    vm.cached_set = builtins ? PyObject_GetAttrString(builtins, "set") : nullptr;
    Py_XDECREF(builtins);
    if (!vm.cached_set) {
      Py_DECREF(seq);
      return unexpected(vm_error_from_pending_pyerr());
    }
  }
  PyObject* set = PyObject_CallOneArg(vm.cached_set, seq);
  Py_DECREF(seq);
  return value_of_result(set);
}

HostResult<Value> build_slice(std::span<const Value> values, StructRegistry* registry) {
  std::vector<PyObject*> objs = collections_detail::objects_of(values, registry);
  if (objs.size() != 2 && objs.size() != 3) {
    collections_detail::drop(objs);
    return unexpected(VMError::runtime_error("BUILD_SLICE expects 2 or 3 args, got " + std::to_string(values.size())));
  }
  PyObject* slice = collections_detail::any_null(objs) ? nullptr : PySlice_New(objs[0], objs[1], objs.size() == 3 ? objs[2] : nullptr);
  collections_detail::drop(objs);
  return value_of_result(slice);
}

HostResult<Value> build_dict(std::span<const Value> pairs, StructRegistry* registry) {
  // Sized for its entries at once (a record built by keyword), each key and
  // value handing its reference over as it is converted and stored: no
  // list of objects, no table to grow on the way.
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(pairs.size() / 2));
  bool ok = dict != nullptr;
  std::size_t i = 0;
  for (; ok && i + 1 < pairs.size(); i += 2) {
    PyObject* k = value_to_py_taking(pairs[i], registry);
    PyObject* v = value_to_py_taking(pairs[i + 1], registry);
    ok = k && v && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
  }
  if (i < pairs.size()) release_owned_values(pairs.subspan(i), registry);
  if (!ok) {
    Py_XDECREF(dict);
    return unexpected(vm_error_from_pending_pyerr());
  }
  return value_of_result(dict);
}

namespace {

// A handle's object (borrowed) for a caller attached to the interpreter
// that holds the handle: no lock where the interpreter lock orders the
// table's moves.
inline PyObject* attached_object(ObjectTable* table, std::uint32_t handle) {
#ifdef Py_GIL_DISABLED
  return table->peek(handle);
#else
  return table->peek_attached(handle);
#endif
}

}  // namespace

bool build_dict_on_stack(Value** top, std::size_t n, StructRegistry* registry) {
  Value* const pairs = *top - 2 * n;
  ObjectTable* table = made_object_table();
  if (!table) return false;
  // The objects of the handle words, borrowed: the stack's words hold them
  // until the dict is whole, and an exact str key or a number runs no code
  // as it goes in. A literal of many entries has its keys peeked twice.
  constexpr std::size_t kPeeked = 16;
  PyObject* keys[kPeeked];
  for (std::size_t i = 0; i < n; ++i) {
    const Value k = pairs[2 * i];
    PyObject* obj = nullptr;
    if (k.is_pyobj()) {
      obj = attached_object(table, k.index());
      if (!obj || !PyUnicode_CheckExact(obj)) return false;
    } else if (!k.is_int() && !k.is_float() && !k.is_bool() && !k.is_nil()) {
      return false;
    }
    if (i < kPeeked) keys[i] = obj;
  }
  // The words stay the stack's until the dict is whole: a failure on the
  // way leaves them as they were.
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
  bool ok = dict != nullptr;
  // A word's object, borrowed (`*made` null) or new (`*made` it).
  const auto object_of = [&](Value v, PyObject** made) -> PyObject* {
    *made = nullptr;
    if (v.is_pyobj()) {
      if (PyObject* obj = attached_object(table, v.index())) return obj;
    }
    *made = value_to_py(v);
    return *made;
  };
  for (std::size_t i = 0; ok && i < n; ++i) {
    PyObject* made_key = nullptr;
    PyObject* k = i < kPeeked && keys[i] ? keys[i] : object_of(pairs[2 * i], &made_key);
    PyObject* made_value = nullptr;
    PyObject* v = k ? object_of(pairs[2 * i + 1], &made_value) : nullptr;
    ok = v && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(made_key);
    Py_XDECREF(made_value);
  }
  std::optional<Value> word = ok ? value_from_py_taking(dict) : std::nullopt;
  if (!word) {
    if (!ok) Py_XDECREF(dict);
    PyErr_Clear();
    return false;
  }
  // The words given up in one pass over them (the dict holds every object).
  release_slots_with_handles(pairs, pairs + 2 * n, registry);
  pairs[0] = *word;
  *top = pairs + 1;
  return true;
}

HostResult<Value> format_value(Value value, const Value* spec, unsigned conversion, StructRegistry* registry) {
  if (!spec) {
    if (auto r = collections_detail::format_plain(value, conversion)) return std::move(*r);
  } else if (auto r = collections_detail::format_fixed_float(value, *spec, conversion, registry)) {
    return std::move(*r);
  }
  PyObject* spec_obj = spec ? value_to_py(*spec) : nullptr;
  PyObject* obj = value_to_py(value);
  if (spec) release_owned_value(*spec, registry);
  release_owned_value(value, registry);
  if (spec_obj && !PyUnicode_Check(spec_obj)) {
    // The interpreter would call this a SystemError; to the program it is
    // a spec of the wrong type.
    std::string text = std::string("Format specifier must be a string, not ") + Py_TYPE(spec_obj)->tp_name;
    Py_DECREF(spec_obj);
    Py_XDECREF(obj);
    return unexpected(VMError::type_error(std::move(text)));
  }
  PyObject* result = nullptr;
  if (obj && (spec_obj || !spec)) {
    // str(), repr() or ascii() first, then format(value, spec).
    PyObject* converted = nullptr;
    switch (conversion & 3) {
      case 1: converted = PyObject_Str(obj); break;
      case 2: converted = PyObject_Repr(obj); break;
      case 3: converted = PyObject_ASCII(obj); break;
      default: converted = Py_NewRef(obj); break;
    }
    if (converted) result = PyObject_Format(converted, spec_obj);
    Py_XDECREF(converted);
  }
  Py_XDECREF(spec_obj);
  Py_XDECREF(obj);
  return value_of_result(result);
}

namespace collections_detail {

// build_string past its plain join: every part converted, the strings joined.
HostResult<Value> build_string_general(std::span<const Value> parts, StructRegistry* registry) {
  std::string buffer;
  buffer.reserve(16 * parts.size());
  std::vector<PyObject*> objs = collections_detail::objects_of(parts, registry);
  for (PyObject* o : objs) {
    if (!o || !PyUnicode_Check(o)) continue;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s) buffer.append(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
  }
  collections_detail::drop(objs);
  PyErr_Clear();
  return value_of_result(PyUnicode_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size())));
}

}  // namespace collections_detail

HostResult<Value> build_string(std::span<const Value> parts, StructRegistry* registry) {
  if (auto r = collections_detail::build_string_plain(parts)) return std::move(*r);
  return collections_detail::build_string_general(parts, registry);
}

std::optional<HostResult<void>> append_built_string(Value receiver, std::span<Value> parts, std::uint32_t int_parts,
                                                    std::uint32_t lent, bool* receiver_taken) {
  *receiver_taken = false;
  ObjectTable* table = made_object_table();
  if (!receiver.is_pyobj() || !table) return std::nullopt;
  // Borrowed: the receiver's handle keeps it, and nothing that runs before
  // the append (the str's making) runs Python code.
  PyObject* list = table->peek_attached(receiver.index());
  if (!list || Py_TYPE(list) != &PyList_Type) return std::nullopt;
  auto built = collections_detail::build_string_object(parts, int_parts, lent);
  if (!built) return std::nullopt;
  if (!*built) return HostResult<void>(unexpected(std::move(built->error())));
  PyObject* const str = **built;
  int rc = 0;
  auto* const items = reinterpret_cast<PyListObject*>(list);
  if (const Py_ssize_t size = Py_SIZE(items); size < items->allocated) {
    // list.append's own common case: the str's reference goes into the
    // room the list has.
    items->ob_item[size] = str;
    Py_SET_SIZE(items, size + 1);
  } else {
    rc = PyList_Append(list, str);
    Py_DECREF(str);
  }
  // The call gives up its receiver after the append, as list.append's
  // fast path does.
  *receiver_taken = true;
  if (PyObject* freed = nullptr; table->try_release(receiver.index(), &freed)) {
    if (freed) bind::release_object_holding_lock(freed);
  } else {
    release_holding_gil(receiver, nullptr);
  }
  if (rc < 0) return HostResult<void>(unexpected(vm_error_from_pending_pyerr()));
  return HostResult<void>();
}

HostResult<Value> build_string_with_ints(std::span<Value> parts, std::uint32_t int_parts, std::uint32_t lent,
                                         StructRegistry* registry) {
  if (auto r = collections_detail::build_string_plain(parts, int_parts, lent)) return std::move(*r);
  // The general join takes every part: the lent ones become copies.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if ((lent >> i) & 1) value_clone(parts[i]);
  }
  // Another part: the Ints get the text their FormatValue gives them, and
  // the general join runs.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!((int_parts >> i) & 1) || !parts[i].is_int()) continue;
    auto text = format_value(parts[i], nullptr, 0, registry);
    if (!text) {
      release_owned_values(parts, registry);
      return unexpected(std::move(text.error()));
    }
    parts[i] = *text;
  }
  // The plain join declined a part that is still there: straight to the
  // general one.
  return collections_detail::build_string_general(parts, registry);
}

HostResult<void> unpack_sequence(Value value, std::uint32_t n, ValueRoom& out, StructRegistry* registry) {
  // The usual case, an exact tuple of the right size, is read in place, its
  // handle given up with the test, under one lock of the table.
  int taken = -1;
  if (ObjectTable* table = made_object_table(); table && value.is_pyobj()) {
    PyObject* tuple;
    bool last;
    const auto fits = [n](PyObject* o) {
      return PyTuple_CheckExact(o) && static_cast<std::size_t>(PyTuple_GET_SIZE(o)) == n;
    };
    taken = table->try_take_if(value.index(), fits, &tuple, &last);
    if (taken == 1) {
      if (!last) Py_INCREF(tuple);
      auto r = collections_detail::convert_backwards(PySequence_Fast_ITEMS(tuple), 0, n, out.make(n), registry);
      Py_DECREF(tuple);
      return r;
    }
  }
  PyObject* obj = value.is_pyobj() && taken != 0 ? object_table().peek(value.index()) : nullptr;
  if (obj && PyTuple_CheckExact(obj) && static_cast<std::size_t>(PyTuple_GET_SIZE(obj)) == n) {
    auto r = collections_detail::convert_backwards(PySequence_Fast_ITEMS(obj), 0, n, out.make(n), registry);
    release_holding_gil(value, registry);
    return r;
  }
  HostResult<void> r;
  {
    collections_detail::ItemList items;
    r = collections_detail::collect_items(value, items);
    if (r && items.size() != n) {
      r = unexpected(VMError::runtime_error("Cannot unpack " + std::to_string(items.size()) + " values into " +
                                            std::to_string(n) + " variables"));
    }
    if (r) r = collections_detail::convert_backwards(items.data(), 0, n, out.make(n), registry);
  }
  release_holding_gil(value, registry);
  return r;
}

HostResult<void> unpack_ex(Value value, std::uint32_t before, std::uint32_t after, ValueRoom& room,
                           StructRegistry* registry) {
  HostResult<void> r;
  {
    collections_detail::ItemList items;
    r = collections_detail::collect_items(value, items);
    const std::size_t count = items.size();
    const std::size_t need = std::size_t{before} + after;
    if (r && count < need) {
      r = unexpected(VMError::runtime_error("Not enough values to unpack (expected at least " +
                                            std::to_string(need) + ", got " + std::to_string(count) + ")"));
    }
    // In push order: the last `after` items, the list of the middle ones,
    // the first `before` items.
    Value* const out = r ? room.make(need + 1) : nullptr;
    if (r) r = collections_detail::convert_backwards(items.data(), count - after, count, out, registry);
    if (r) {
      const std::size_t middle = count - need;
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(middle));
      if (list) {
        for (std::size_t i = 0; i < middle; ++i) {
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(items.data()[before + i]));
        }
      }
      auto made = collections_detail::object_value(list);
      if (made) out[after] = *made;
      else r = unexpected(std::move(made.error()));
      if (r) r = collections_detail::convert_backwards(items.data(), 0, before, out + after + 1, registry);
      if (!r) release_owned_values(std::span<const Value>(out, made ? after + 1 : after), registry);
    }
  }
  release_holding_gil(value, registry);
  return r;
}

VMError operand_shortfall(std::string_view opcode, std::size_t need, std::size_t have) {
  return VMError::runtime_error("WeirdError: " + std::string(opcode) + " needs " + std::to_string(need) +
                                " values, the stack holds " + std::to_string(have));
}

HostResult<Value> broadcast_plain(const Host& host, Value target, Value op, const Value* operand, bool is_filter,
                                  StructRegistry* registry, const Value* slot, bool* stored) {
  PyObject* operand_obj = operand ? value_to_py(*operand) : nullptr;
  PyObject* op_obj = value_to_py(op);
  PyObject* target_obj = value_to_py(target);
  if (operand) release_owned_value(*operand, registry);
  release_owned_value(op, registry);
  release_owned_value(target, registry);
  // Asked once the operands' handles are gone: `xs = xs.[* 2]` leaves the
  // slot's handle the only one.
  PyObject* spare = slot && slot->is_pyobj() ? object_table().peek_sole(slot->index()) : nullptr;
  HostResult<PyObject*> r = unexpected(VMError());
  if (op_obj && target_obj && (operand_obj || !operand)) {
    r = host.broadcast(target_obj, op_obj, operand_obj, is_filter, spare);
  } else {
    r = unexpected(vm_error_from_pending_pyerr());
  }
  Py_XDECREF(operand_obj);
  Py_XDECREF(op_obj);
  Py_XDECREF(target_obj);
  if (!r) return unexpected(std::move(r.error()));
  if (spare && *r == spare) {
    // The slot's handle holds the result: the host's reference goes.
    Py_DECREF(*r);
    *stored = true;
    return Value::nil();
  }
  return value_of_result(*r);
}

HostResult<Value> nd_apply(const Host& host, NdOperation which, Value first, Value function,
                           StructRegistry* registry) {
  PyObject* fn = value_to_py(function);
  PyObject* data = value_to_py(first);
  release_owned_value(function, registry);
  release_owned_value(first, registry);
  HostResult<PyObject*> r = unexpected(VMError());
  if (!fn || !data) {
    r = unexpected(runtime_error_from_pyerr());
  } else {
    switch (which) {
      case NdOperation::BroadcastRecursion: r = host.broadcast_nd_recursion(data, fn); break;
      case NdOperation::BroadcastMap: r = host.broadcast_nd_map(data, fn); break;
      case NdOperation::Recursion: r = host.nd_recursion(data, fn); break;
      case NdOperation::Map: r = host.nd_map(data, fn); break;
    }
  }
  Py_XDECREF(fn);
  Py_XDECREF(data);
  if (!r) return unexpected(std::move(r.error()));
  const bool broadcast = which == NdOperation::BroadcastRecursion || which == NdOperation::BroadcastMap;
  return broadcast ? value_of_result(*r) : collections_detail::into_value_as_runtime(*r);
}

HostResult<Value> nd_declare(const Host& host, Value function, StructRegistry* registry) {
  PyObject* fn = value_to_py(function);
  release_owned_value(function, registry);
  if (!fn) return unexpected(runtime_error_from_pyerr());
  PyObject* context = host.context();
  PyObject* decl = context ? new_nd_declaration(fn, context) : new_nd_vm_decl(fn, true);
  Py_DECREF(fn);
  return collections_detail::into_value_as_runtime(decl);
}

HostResult<Value> nd_empty_topos(VM& vm) {
  if (!vm.nd_topos) {
    PyObject* module = PyImport_ImportModule("brisel.nd");
    PyObject* cls = module ? PyObject_GetAttrString(module, "NDTopos") : nullptr;
    PyObject* topos = cls ? PyObject_CallMethod(cls, "instance", nullptr) : nullptr;
    Py_XDECREF(cls);
    Py_XDECREF(module);
    if (!topos) return unexpected(runtime_error_from_pyerr());
    vm.nd_topos = topos;
  }
  return collections_detail::into_value_as_runtime(Py_NewRef(vm.nd_topos));
}

}  // namespace brisel::kiln::vm
