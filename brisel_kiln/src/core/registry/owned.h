// An owned Python reference dropped with its holder, for the executor's
// handlers, which hold several intermediate objects at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

namespace brisel::kiln::core::registry {

class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* o) : p_(o) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) Py_XDECREF(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Py_XDECREF(p_); }

  explicit operator bool() const { return p_ != nullptr; }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// Evaluated operands, released together.
using OwnedList = std::vector<Owned>;

}  // namespace brisel::kiln::core::registry
