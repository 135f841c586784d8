// `HostOperators`: the Python callables every host keeps for the VM, by
// index: operator.add, sub, mul, truediv, floordiv, mod, pow, lt, le, gt, ge
// (0 to 10, the HostBinaryOp order of vm/host/host.h), builtins.iter (11) and
// operator.contains (12). Other operators the VM hands to Python are looked
// up by name at each use and are not cached here.
//
// Built and called with the interpreter lock held; read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "brisel_kiln/src/vm/host/host.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

inline constexpr std::uint8_t kHostOperatorIter = 11;
inline constexpr std::uint8_t kHostOperatorContains = 12;
inline constexpr std::size_t kHostOperatorCount = 13;

class HostOperators {
 public:
  HostOperators(HostOperators&& other) noexcept : fns_(other.fns_) { other.fns_.fill(nullptr); }
  HostOperators& operator=(HostOperators&& other) noexcept;
  HostOperators(const HostOperators&) = delete;
  HostOperators& operator=(const HostOperators&) = delete;
  // Releases the 13 references (deferred without the interpreter lock).
  ~HostOperators();

  // Borrowed; null past the end.
  PyObject* at(std::size_t index) const { return index < fns_.size() ? fns_[index] : nullptr; }

 private:
  friend std::optional<HostOperators> load_host_operators();
  HostOperators() { fns_.fill(nullptr); }
  std::array<PyObject*, kHostOperatorCount> fns_;
};

// Imports operator and builtins and takes the 13 callables. The first
// failing import or lookup ends the call: nothing is kept, the Python
// exception stays set and none is returned.
std::optional<HostOperators> load_host_operators();

// call_object: call_python_binary (vm/py_interop/python_calls.h) of the callable at
// `op` (0 to 10).
HostResult<Value> call_host_operator(const HostOperators& ops, std::uint8_t op, Value a, Value b);

// get_iter: iter(obj) through the callable at index 11 (new reference). A
// Python exception becomes RuntimeError with its display text.
HostResult<PyObject*> host_get_iter(const HostOperators& ops, PyObject* obj);

// contains_fn: the callable at index 12, borrowed, not called.
inline PyObject* host_contains_fn(const HostOperators& ops) { return ops.at(kHostOperatorContains); }

}  // namespace brisel::kiln::vm
