// Shared pieces of the Python IR node classes: an owned reference type for
// their object fields, property getters and setters generated from member
// pointers, and the text hash of the name-carrying classes.
//
// Every getter takes a shared borrow of the node; every setter converts the
// new value first, then takes the exclusive borrow, swaps the value in and
// drops the old one only after the borrow is given back (its finaliser may
// look at the node again).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::ir {

// One owned, never-null reference to a Python object. Released through the
// binding layer, so a node dropped without the interpreter lock is safe.
class Field {
 public:
  // None.
  Field() : obj_(Py_NewRef(Py_None)) {}
  static Field of(PyObject* borrowed) { return Field(Py_NewRef(borrowed)); }
  static Field take(PyObject* owned) { return Field(owned); }
  Field(Field&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Field& operator=(Field&&) = delete;
  Field(const Field&) = delete;
  ~Field() { bind::release_object(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* new_ref() const { return Py_NewRef(obj_); }
  // Stores `owned` and hands the previous object back (owned by the caller).
  PyObject* replace(PyObject* owned) { return std::exchange(obj_, owned); }

 private:
  explicit Field(PyObject* owned) : obj_(owned) {}
  PyObject* obj_;
};

template <class S, Field S::*M>
PyObject* get_field(PyObject* self) {
  auto s = bind::borrow<S>(self);
  if (!s) return nullptr;
  return ((*s).*M).new_ref();
}

template <class S, Field S::*M>
int set_field(PyObject* self, PyObject* value) {
  auto s = bind::borrow_mut<S>(self);
  if (!s) return -1;
  PyObject* old = ((*s).*M).replace(Py_NewRef(value));
  s.reset();
  Py_DECREF(old);
  return 0;
}

template <class S, std::int64_t S::*M>
PyObject* get_i64(PyObject* self) {
  auto s = bind::borrow<S>(self);
  if (!s) return nullptr;
  return PyLong_FromLongLong((*s).*M);
}

// `Name` is the attribute's name, for the conversion error's note.
template <class S, std::int64_t S::*M, const char* Name>
int set_i64(PyObject* self, PyObject* value) {
  auto v = bind::to_i64(value, Name);
  if (!v) return -1;
  auto s = bind::borrow_mut<S>(self);
  if (!s) return -1;
  (*s).*M = *v;
  return 0;
}

// An optional argument: the default when it was not given or is None,
// otherwise a 64-bit integer (the error names the argument).
bool optional_i64_arg(PyObject* arg, const char* name, std::int64_t fallback, std::int64_t& out);

// The hash of the name-carrying classes: SipHash-1-3 with the all-zero key
// over the text's bytes and one 0xFF byte, as a signed value; -1 becomes -2
// (the interpreter's error value). The same in every process.
Py_hash_t text_hash(std::string_view text);

// Equality of a text-carrying node with another object, for `!=`: the
// negation of the truth value of `self == other`, taken through the
// interpreter's equality protocol.
PyObject* negated_equality(PyObject* self, PyObject* other);

// The rich-comparison result for a C++ truth value.
inline PyObject* bool_result(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace brisel::kiln::ir
