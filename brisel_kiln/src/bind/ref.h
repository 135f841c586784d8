// One strong Python reference, dropped when its holder goes: the scope guard
// of code that makes several objects and may fail between them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace brisel::kiln::bind {

struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) Py_XDECREF(std::exchange(p, std::exchange(o.p, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // Gives up the reference.
  PyObject* release() { return std::exchange(p, nullptr); }
  // Holds `o` instead, dropping what it held.
  void reset(PyObject* o) { Py_XDECREF(std::exchange(p, o)); }
};

}  // namespace brisel::kiln::bind
