/*
 * Turns Python argument objects into C++ values, and small groups of C++ text back into Python
 * strings and lists. A failed conversion leaves a Python exception set and returns an empty
 * optional, null or false, so a caller needs only to return its own failure value. The integer
 * converters share one range-checking template, and type mismatches share one message builder.
 * Errors raised here about a named argument pass through add_processing_note once, which attaches
 * the argument's name to the pending exception without changing its type or message.
 */
#include "brisel_kiln/src/bind/convert.h"

#include <cstring>
#include <limits>

#include "brisel_kiln/src/bind/class.h"
#include "brisel_kiln/src/bind/panic.h"

namespace brisel::kiln::bind {
namespace convert_detail {

// Range-checks an integer through the index protocol. Values beyond 64 bits
// get the interpreter's own OverflowError; the rest that do not fit [lo, hi]
// get ours.
template <class Int>
std::optional<Int> to_integral(PyObject* obj, const char* name) {
  // Accepts int, bool and anything with `__index__`; a float such as 3.0 is refused with
  // TypeError. The result is a new reference, so each path below has to release it.
  PyObject* idx = PyNumber_Index(obj);
  if (!idx) {
    add_processing_note(name);
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  // -1 is also a legitimate value and is what an overflow returns, so only a pending exception
  // marks a failure here.
  if (v == -1 && PyErr_Occurred()) {
    Py_DECREF(idx);
    add_processing_note(name);
    return std::nullopt;
  }
  if (overflow != 0) {
    // The upper half of the unsigned 64-bit range does not fit long long: 9223372036854775808
    // (2^63) arrives with overflow 1 and is read again as unsigned. A negative overflow skips this
    // and takes the interpreter's error below.
    if constexpr (std::is_same_v<Int, unsigned long long> || std::is_same_v<Int, unsigned long>) {
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        // 2^64-1 has the same bits as the error marker, so the pending exception tells them apart;
        // 2^64 itself ends here with OverflowError.
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          add_processing_note(name);
          return std::nullopt;
        }
        if (u > static_cast<unsigned long long>(std::numeric_limits<Int>::max())) {
          raise_out_of_range(name);
          return std::nullopt;
        }
        return static_cast<Int>(u);
      }
    }
    // Beyond 64 bits: let the interpreter word it.
    PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    add_processing_note(name);
    return std::nullopt;
  }
  Py_DECREF(idx);
  if constexpr (std::is_signed_v<Int>) {
    if (v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        v > static_cast<long long>(std::numeric_limits<Int>::max())) {
      raise_out_of_range(name);
      return std::nullopt;
    }
  } else {
    // The sign is tested before the cast, because -1 would turn into 2^64-1 and pass the upper
    // check for a 64-bit target.
    if (v < 0 || static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<Int>::max())) {
      raise_out_of_range(name);
      return std::nullopt;
    }
  }
  return static_cast<Int>(v);
}

// Compares the type's name under both spellings, so numpy need not be imported or linked.
bool is_numpy_bool(PyTypeObject* tp) {
  const char* n = tp->tp_name;
  return std::strcmp(n, "numpy.bool") == 0 || std::strcmp(n, "numpy.bool_") == 0;
}

}  // namespace convert_detail

// The exception is taken out of the thread state first, since add_note runs as a Python call and
// must not start with an error pending; it is put back at the end on every path. With a null name
// or no pending exception, nothing happens.
void add_processing_note(const char* name) {
  if (!name || !PyErr_Occurred()) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (note) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    Py_DECREF(note);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();  // the original error matters more than its note
    }
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

std::string type_mismatch_text(PyObject* obj, const char* expected) {
  if (obj == Py_None) return std::string("'None' is not an instance of '") + expected + "'";
  std::string type_name = "<failed to extract type name>";
  // Any exception already pending is set aside during the name lookup and restored afterwards. A
  // failed lookup is dropped and the placeholder name stays. For an int where a string is wanted,
  // the text reads "'int' object is not an instance of 'PyString'".
  PyObject* pending = PyErr_GetRaisedException();
  if (PyObject* q = PyType_GetQualName(Py_TYPE(obj))) {
    if (const char* s = PyUnicode_AsUTF8(q)) type_name = s;
    Py_DECREF(q);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return "'" + type_name + "' object is not an instance of '" + expected + "'";
}

// Returns null so that callers can return the call itself. The note is added here, so callers must
// not add it again.
PyObject* raise_type_mismatch(PyObject* obj, const char* expected, const char* name) {
  PyErr_SetString(PyExc_TypeError, type_mismatch_text(obj, expected).c_str());
  add_processing_note(name);
  return nullptr;
}

PyObject* raise_out_of_range(const char* name) {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  add_processing_note(name);
  return nullptr;
}

// The view points into UTF-8 data held by the string object, so it is valid only while that object
// lives. A string with lone surrogates has no UTF-8 form and fails.
std::optional<std::string_view> to_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "PyString", name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    add_processing_note(name);
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Truthiness is not enough: 1, 0 or None raise TypeError. Only the two bool singletons and numpy's
// boolean scalar are accepted, the latter through its own nb_bool, which reports an error as a
// negative result.
std::optional<bool> to_bool(PyObject* obj, const char* name) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* tp = Py_TYPE(obj);
  if (convert_detail::is_numpy_bool(tp)) {
    inquiry nb_bool = tp->tp_as_number ? tp->tp_as_number->nb_bool : nullptr;
    if (!nb_bool) {
      PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", tp->tp_name);
      add_processing_note(name);
      return std::nullopt;
    }
    int r = nb_bool(obj);
    if (r < 0) {
      add_processing_note(name);
      return std::nullopt;
    }
    return r != 0;
  }
  raise_type_mismatch(obj, "PyBool", name);
  return std::nullopt;
}

std::optional<std::int32_t> to_i32(PyObject* obj, const char* name) {
  return convert_detail::to_integral<std::int32_t>(obj, name);
}
std::optional<std::int64_t> to_i64(PyObject* obj, const char* name) {
  auto v = convert_detail::to_integral<long long>(obj, name);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name) {
  return convert_detail::to_integral<std::uint32_t>(obj, name);
}
// Instantiated with unsigned long long so that the branch for values from 2^63 upwards applies.
std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name) {
  auto v = convert_detail::to_integral<unsigned long long>(obj, name);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}
std::optional<std::size_t> to_usize(PyObject* obj, const char* name) {
  auto v = convert_detail::to_integral<unsigned long long>(obj, name);
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

std::optional<double> to_f64(PyObject* obj, const char* name) {
  double d = PyFloat_AsDouble(obj);
  // -1.0 is a valid result too, so the pending exception decides.
  if (d == -1.0 && PyErr_Occurred()) {
    add_processing_note(name);
    return std::nullopt;
  }
  return d;
}

std::optional<std::string> to_byte_string(PyObject* obj, const char* name) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  }
  // A str also passes PySequence_Check, so it has to be refused before the general sequence path.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a byte sequence");
    add_processing_note(name);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    raise_type_mismatch(obj, "Sequence", name);
    return std::nullopt;
  }
  const std::string not_a_sequence = std::string(name) + " must be a sequence";
  PyObject* items = PySequence_Fast(obj, not_a_sequence.c_str());
  if (!items) {
    add_processing_note(name);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto v = to_i64(PySequence_Fast_GET_ITEM(items, i), name);
    if (!v || *v < 0 || *v > 255) {
      Py_DECREF(items);
      // An empty `v` means to_i64 has already set its error and note; only a converted value
      // outside 0..255, such as 256, still needs one.
      if (v) raise_out_of_range(name);
      return std::nullopt;
    }
    out.push_back(static_cast<char>(*v));
  }
  Py_DECREF(items);
  return out;
}

// Subclasses pass. The result is `obj` itself, with no new reference.
PyObject* expect_type(PyObject* obj, PyTypeObject* type, const char* expected, const char* name) {
  if (PyObject_TypeCheck(obj, type)) return obj;
  return raise_type_mismatch(obj, expected, name);
}
PyObject* expect_dict(PyObject* obj, const char* name) {
  return PyDict_Check(obj) ? obj : raise_type_mismatch(obj, "PyDict", name);
}
PyObject* expect_tuple(PyObject* obj, const char* name) {
  return PyTuple_Check(obj) ? obj : raise_type_mismatch(obj, "PyTuple", name);
}
PyObject* expect_list(PyObject* obj, const char* name) {
  return PyList_Check(obj) ? obj : raise_type_mismatch(obj, "PyList", name);
}

// Consumes the reference to `item` whether or not the append succeeds. A null item returns false
// with its creator's error left in place, so a creating call can be passed directly as the
// argument.
bool append_new(PyObject* list, PyObject* item) {
  if (!item) return false;
  const bool ok = PyList_Append(list, item) == 0;
  Py_DECREF(item);
  return ok;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError.
PyObject* lossy_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// If the text itself cannot be created, that error stays pending instead, so null still comes with
// an exception.
PyObject* raise_lossy(PyObject* type, std::string_view message) {
  if (PyObject* text = lossy_str(message)) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* text_list(const std::vector<const std::string*>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* str = PyUnicode_FromStringAndSize(texts[i]->data(), static_cast<Py_ssize_t>(texts[i]->size()));
    if (!str) {
      // Releasing the partly filled list also frees the strings stored so far; slots not yet set
      // are null, which list deallocation tolerates.
      Py_DECREF(list);
      return nullptr;
    }
    // Steals the reference to `str`, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), str);
  }
  return list;
}

// False comes with an exception set in both cases: the panic when the type object cannot be
// obtained, or a TypeError when `obj` is of another type. It is therefore an argument check, not a
// plain query.
bool instance_of(PyObject* obj, PyTypeObject* (*getter)(), const char* class_name, const char* name) {
  PyTypeObject* tp = type_object_or_panic(getter, class_name);
  if (!tp) return false;
  if (PyObject_TypeCheck(obj, tp)) return true;
  raise_type_mismatch(obj, class_name, name);
  return false;
}

}  // namespace brisel::kiln::bind
