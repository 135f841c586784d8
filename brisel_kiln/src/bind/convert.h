// Converters from Python arguments and property values to native values.
//
// Each converter takes the object and the name of the argument or property
// it came from. On failure it returns an empty result with the Python error
// set and the note "while processing '{name}'" added to that error:
//
//   auto n = bind::to_i32(a[0], "level");
//   if (!n) return nullptr;
//
// Type tests fail with TypeError "'{type}' object is not an instance of
// '{expected}'" ("'None' is not an instance of '{expected}'" for None),
// integers out of the native range with OverflowError "out of range integral
// type conversion attempted" (beyond 64 bits, the interpreter's own error).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::kiln::bind {

// Adds "while processing '{name}'" to the exception being raised.
void add_processing_note(const char* name);

// "'{type}' object is not an instance of '{expected}'" for `obj` (the
// qualified name of its type, "<failed to extract type name>" if unreadable).
std::string type_mismatch_text(PyObject* obj, const char* expected);

// Raises TypeError with type_mismatch_text, adding the note when `name` is
// not null. Returns null.
PyObject* raise_type_mismatch(PyObject* obj, const char* expected, const char* name);

// Raises OverflowError "out of range integral type conversion attempted".
PyObject* raise_out_of_range(const char* name);

// A str, as a UTF-8 view valid while `obj` lives.
std::optional<std::string_view> to_str(PyObject* obj, const char* name);
// True or False, or a NumPy boolean scalar (through its __bool__).
std::optional<bool> to_bool(PyObject* obj, const char* name);
// Integers through the interpreter's index protocol, range-checked.
std::optional<std::int32_t> to_i32(PyObject* obj, const char* name);
std::optional<std::int64_t> to_i64(PyObject* obj, const char* name);
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name);
std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name);
std::optional<std::size_t> to_usize(PyObject* obj, const char* name);
// A float or anything the interpreter converts to one.
std::optional<double> to_f64(PyObject* obj, const char* name);
// The bytes of a byte sequence: bytes, bytearray, or any sequence of
// integers from 0 to 255. A str is refused (TypeError "'str' object cannot
// be converted to a byte sequence"): its encoding is the caller's choice.
std::optional<std::string> to_byte_string(PyObject* obj, const char* name);

// Type tests returning `obj` itself (borrowed) or null. The expected names
// in the messages are the binding's names of the interpreter types:
// "PyDict", "PyTuple", "PyList" (and "PyString", "PyBool" for to_str and
// to_bool); callers that need another expected name use expect_type.
PyObject* expect_dict(PyObject* obj, const char* name);
PyObject* expect_tuple(PyObject* obj, const char* name);
PyObject* expect_list(PyObject* obj, const char* name);
PyObject* expect_type(PyObject* obj, PyTypeObject* type, const char* expected, const char* name);

// Appends `item` (a new reference, or null after a failure) to `list` and
// drops the reference; false with a Python error set when either failed.
bool append_new(PyObject* list, PyObject* item);

// A new str of UTF-8 `text` (bytes that are not UTF-8 become U+FFFD: paths
// and messages built from outside input reach Python whole), or null with
// the error set.
PyObject* lossy_str(std::string_view text);
// Raises `type` with lossy_str(message). Returns null.
PyObject* raise_lossy(PyObject* type, std::string_view message);

// A new list of str made from `texts` (UTF-8), or null with the error set.
PyObject* text_list(const std::vector<const std::string*>& texts);

// Instance test against a class of this layer: `getter` is the class's
// type_object_<name>. A failing getter is reported as unraisable and becomes
// the panic "failed to create type object for `{class_name}`".
bool instance_of(PyObject* obj, PyTypeObject* (*getter)(), const char* class_name, const char* name);

}  // namespace brisel::kiln::bind
