// `HostOperators`: the Python callables every host keeps for the VM, by
// index: operator.add, sub, mul, truediv, floordiv, mod, pow, lt, le, gt, ge
// (0 to 10, the HostBinaryOp order of vm/host/host.h), builtins.iter (11) and
// operator.contains (12). Other operators the VM hands to Python are looked
// up by name at each use and are not cached here.
//
// The callables are builtin functions, which never change: the first load
// imports the modules and keeps the 13 in one table for the process (as the
// type objects are kept), and every host after that shares it. A host's
// HostOperators is a view of that table, so making one (a VMFunction called
// from Python makes a host per call) costs nothing.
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

// The 13 callables (strong references, never dropped: the table lives as
// long as the process).
using HostOperatorTable = std::array<PyObject*, kHostOperatorCount>;

class HostOperators {
 public:
  // Borrowed; null past the end.
  PyObject* at(std::size_t index) const { return index < fns_->size() ? (*fns_)[index] : nullptr; }

 private:
  friend std::optional<HostOperators> load_host_operators();
  explicit HostOperators(const HostOperatorTable* fns) : fns_(fns) {}
  const HostOperatorTable* fns_;
};

// A new table of the 13 callables (the caller's; its references are never
// dropped, as the shared one's), or null with the Python error of the first
// failing import or lookup, the callables fetched so far dropped. The load
// of load_host_operators.
HostOperatorTable* fetch_host_operator_table();

// The shared table, loaded on the first call: imports operator and
// builtins and takes the 13 callables. The first failing import or lookup
// ends that load: nothing is kept, the Python exception stays set and none
// is returned (the next call loads again).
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
