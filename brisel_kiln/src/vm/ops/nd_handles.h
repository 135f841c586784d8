// The Python classes of ND recursion that the VM makes and calls:
//
//   NDVmDecl       a declaration of a function (`~~(f)` without a context):
//                  calling it with a seed makes an NDVmRecur for the function
//                  and calls that;
//   NDDeclaration  the same, bound to the host's context object: a
//                  VMFunction recurs as under NDVmDecl, always memoized;
//                  any other lambda runs on the context's NDScheduler
//                  (nd/declaration.h);
//   NDVmRecur      the `recur` handle the function receives as its last
//                  argument, bound to the thread that made it. It counts the
//                  calls in progress through it (at most 300) and, when
//                  memoizing, keeps the results by first argument.
//
// The memo is a dict keyed by the argument object itself, so two arguments
// are one entry only when they are equal (arguments that merely share a hash,
// such as -1 and -2, keep their own results); an unhashable argument is not
// memoized.
//
// A handle whose function is a VMFunction is called inside the VM as a new
// frame (vm/ops/nd_calls.h); from Python it calls the function with the
// arguments and itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

struct CodeObject;
class NativeClosureScope;

PyTypeObject* type_object_NDVmDecl();
PyTypeObject* type_object_NDDeclaration();
PyTypeObject* type_object_NDVmRecur();

inline constexpr std::uint64_t kMaxNdHandleDepth = 300;

// New declarations of `func` (borrowed); null with a Python error.
PyObject* new_nd_vm_decl(PyObject* func, bool memoize);
PyObject* new_nd_declaration(PyObject* func, PyObject* context);
// A new handle for `func` on the calling thread; null with a Python error.
PyObject* new_nd_vm_recur(PyObject* func, bool memoize);

bool is_nd_vm_recur(PyObject* obj);

// What the VM reads of a handle before it runs a call through it.
struct NdRecurView {
  std::shared_ptr<CodeObject> code;  // null when the function is not a VMFunction
  std::shared_ptr<NativeClosureScope> closure;
  std::uint64_t depth = 0;
  bool memoize = false;
};
// None with a Python error (another thread, a borrow conflict).
std::optional<NdRecurView> nd_recur_view(PyObject* handle);

// The call bookkeeping of a handle, on its own thread (both are no-ops on
// any other thread). The depth never falls below 0.
void nd_recur_enter(PyObject* handle);
void nd_recur_leave(PyObject* handle);

// The memo entry for `key` as a new reference, or null (no entry, or a key
// that cannot be hashed; no Python error is left either way).
PyObject* nd_recur_memo_get(PyObject* handle, PyObject* key);
// Stores `result` under `key` (both borrowed); a failing store is dropped.
void nd_recur_memo_put(PyObject* handle, PyObject* key, PyObject* result);

}  // namespace brisel::kiln::vm
