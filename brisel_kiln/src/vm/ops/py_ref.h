// A strong Python reference dropped with its holder, for the out-of-line
// opcode code that calls into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::vm {

class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* o) : p_(o) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  // Holds `o` instead, dropping what it held.
  void reset(PyObject* o) {
    Py_XDECREF(p_);
    p_ = o;
  }
  // Hands the reference over to the caller.
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace brisel::kiln::vm
