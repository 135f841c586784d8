// `HostInterface`: the 22 operations through which a running VM reaches its
// embedding (globals, the arithmetic fallback to Python, attributes, items,
// iteration and containment of Python objects, closure parents, the Python
// context, broadcasts and ND work, the ND settings a program's pragma asks
// for).
//
// A host is a pair (host object, table of operations), handed to the VM for
// one run and down to every frame of it. The members of the table are in
// their fixed order (the static_asserts below pin it); every implementation
// fills all 22, and the host object is dropped through `release`, the
// table's last member. The VM never asks which implementation it talks to.
//
// Ownership:
// - A Value handed to a host is borrowed; a host that keeps one stores its
//   own copy (value_clone). Exception: call_object releases operands that
//   are PyObj handles once it has converted them; other operands stay with
//   the caller.
// - A Value returned by a host belongs to the caller (value_release when
//   done), including the previous value of set_global and the removed value
//   of delete_global.
// - A Python object handed to a host is borrowed. A Python object returned
//   by a host is a new reference, except the results of contains_fn and
//   context, which are borrowed from the host and live as long as it.
// - Names are UTF-8 views valid for the call; the host copies what it keeps.
//
// Errors: a failed operation returns a VMError and leaves the host as it was
// (a failed set_global or delete_global leaves the globals unchanged).
// Python exceptions never escape an operation: they become RuntimeError with
// the exception's display text ("{class}: {message}"), except where an
// operation converts through vm_error_from_pyerr (vm/value/error_convert.h) to keep
// the exception's kind: call_object, and the conversion of fetched
// attributes, items and results.
//
// Threads: a host is used by the thread that runs the VM holding it, with the
// interpreter lock held whenever an operation touches a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;

class Globals;
class NativeClosureScope;

template <class T>
using HostResult = brisel::Result<T, VMError>;

// The operator index of call_object, in the order of the host's operator
// table (vm/host/host_ops.h).
enum class HostBinaryOp : std::uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  TrueDiv = 3,
  FloorDiv = 4,
  Mod = 5,
  Pow = 6,
  Lt = 7,
  Le = 8,
  Gt = 9,
  Ge = 10,
};
inline constexpr std::uint8_t kHostBinaryOpCount = 11;

// What capture_scope returns and a closure scope's parent link holds. Owns
// its share or reference; move-only. One of the three at a time, in one
// union: every closure scope holds a parent, and 24 bytes of it are a
// fifth of a small scope.
class ParentScope {
 public:
  enum class Kind : std::uint8_t { None = 0, Closure = 1, PyGlobals = 2, Globals = 3 };

  ParentScope() {}
  static ParentScope closure(std::shared_ptr<NativeClosureScope> scope);
  // Takes over one reference of the globals dictionary.
  static ParentScope py_globals(PyObject* dict);
  static ParentScope globals(std::shared_ptr<Globals> globals);

  ParentScope(ParentScope&& other) noexcept;
  ParentScope& operator=(ParentScope&& other) noexcept;
  ParentScope(const ParentScope&) = delete;
  ParentScope& operator=(const ParentScope&) = delete;
  // The dictionary reference goes through the deferred release, so a scope
  // may be dropped on a thread without the interpreter lock.
  ~ParentScope() { reset(); }

  Kind kind() const { return kind_; }
  // Null unless the kind says the parent is of that sort.
  const std::shared_ptr<NativeClosureScope>& closure_scope() const {
    return kind_ == Kind::Closure ? closure_ : no_closure();
  }
  PyObject* py_dict() const { return kind_ == Kind::PyGlobals ? dict_ : nullptr; }  // borrowed
  const std::shared_ptr<Globals>& standalone_globals() const {
    return kind_ == Kind::Globals ? globals_ : no_globals();
  }

 private:
  static const std::shared_ptr<NativeClosureScope>& no_closure();
  static const std::shared_ptr<Globals>& no_globals();
  // Gives up what the kind names, leaving None.
  void reset() noexcept;
  // Takes what `other` holds, leaving it None; this one is None.
  void take(ParentScope& other) noexcept;

  Kind kind_ = Kind::None;
  union {
    std::shared_ptr<NativeClosureScope> closure_;
    PyObject* dict_;
    std::shared_ptr<Globals> globals_;
  };
};

struct HostInterface {
  // 0. The global's value (a copy owned by the caller), or none.
  HostResult<std::optional<Value>> (*get_global)(void* host, std::string_view name);
  // 1. Stores a copy of `value`; returns the replaced value, if any.
  HostResult<std::optional<Value>> (*set_global)(void* host, std::string_view name, Value value);
  // 2. Removes the name; returns the removed value, if any.
  HostResult<std::optional<Value>> (*delete_global)(void* host, std::string_view name);
  // 3. The arithmetic and ordering fallback: operator `op` (HostBinaryOp,
  //    0 to 10) applied to (a, b) in Python, the result converted back.
  HostResult<Value> (*call_object)(void* host, std::uint8_t op, Value a, Value b);
  // 4. The context's registry (new reference).
  HostResult<PyObject*> (*registry)(void* host);
  // 5. iter(obj) (new reference).
  HostResult<PyObject*> (*get_iter)(void* host, PyObject* obj);
  // 6. Whether the name is a global of the host.
  bool (*has_global)(void* host, std::string_view name);
  // 7. The parent of a new function's closure scope: the given closure scope
  //    (may be null) or the host's globals.
  ParentScope (*capture_scope)(void* host, const std::shared_ptr<NativeClosureScope>& closure);
  // 8. The cached operator.contains (borrowed).
  PyObject* (*contains_fn)(void* host);
  // 9. Attribute read on a value the VM does not own.
  HostResult<Value> (*getattr)(void* host, Value object, std::string_view name);
  // 10. Attribute write.
  HostResult<void> (*setattr)(void* host, Value object, std::string_view name, Value value);
  // 11. object[key].
  HostResult<Value> (*getitem)(void* host, Value object, Value key);
  // 12. object[key] = value.
  HostResult<void> (*setitem)(void* host, Value object, Value key, Value value);
  // 13. The Bool value of `item in container`.
  HostResult<Value> (*is_true)(void* host, Value item, Value container);
  // 14. The Python context object (borrowed; null when there is none).
  PyObject* (*context)(void* host);
  // 15. Adds the host's globals to `dict` (equal keys replaced).
  HostResult<void> (*update_globals)(void* host, PyObject* dict);
  // 16. A broadcast of `op` over `target` (operand may be null). `spare`
  // may be null, or a list the caller owns a reference to and drops once
  // the result is in (the value an assignment of the result replaces): a
  // host may give its storage to the result, which is then `spare` itself.
  HostResult<PyObject*> (*broadcast)(void* host, PyObject* target, PyObject* op, PyObject* operand,
                                     bool is_filter, PyObject* spare);
  // 17. ND recursion of `function` from `seed`.
  HostResult<PyObject*> (*nd_recursion)(void* host, PyObject* seed, PyObject* function);
  // 18. ND map of `function` over `data`.
  HostResult<PyObject*> (*nd_map)(void* host, PyObject* data, PyObject* function);
  // 19. ND recursion broadcast over the elements of `data`.
  HostResult<PyObject*> (*broadcast_nd_recursion)(void* host, PyObject* data, PyObject* function);
  // 20. ND map broadcast over the elements of `data`.
  HostResult<PyObject*> (*broadcast_nd_map)(void* host, PyObject* data, PyObject* function);
  // 21. A pragma of the run (`directive` as written, `value` borrowed): the
  //     host applies the ND settings it keeps, for the broadcasts after it.
  HostResult<void> (*apply_pragma)(void* host, Value directive, Value value);

  // Drops the host object.
  void (*release)(void* host);
};

inline constexpr std::size_t kHostOperationCount = 22;

#define BRISEL_HOST_SLOT(member, index) \
  static_assert(offsetof(HostInterface, member) == (index) * sizeof(void (*)()), "host operation order")
BRISEL_HOST_SLOT(get_global, 0);
BRISEL_HOST_SLOT(set_global, 1);
BRISEL_HOST_SLOT(delete_global, 2);
BRISEL_HOST_SLOT(call_object, 3);
BRISEL_HOST_SLOT(registry, 4);
BRISEL_HOST_SLOT(get_iter, 5);
BRISEL_HOST_SLOT(has_global, 6);
BRISEL_HOST_SLOT(capture_scope, 7);
BRISEL_HOST_SLOT(contains_fn, 8);
BRISEL_HOST_SLOT(getattr, 9);
BRISEL_HOST_SLOT(setattr, 10);
BRISEL_HOST_SLOT(getitem, 11);
BRISEL_HOST_SLOT(setitem, 12);
BRISEL_HOST_SLOT(is_true, 13);
BRISEL_HOST_SLOT(context, 14);
BRISEL_HOST_SLOT(update_globals, 15);
BRISEL_HOST_SLOT(broadcast, 16);
BRISEL_HOST_SLOT(nd_recursion, 17);
BRISEL_HOST_SLOT(nd_map, 18);
BRISEL_HOST_SLOT(broadcast_nd_recursion, 19);
BRISEL_HOST_SLOT(broadcast_nd_map, 20);
BRISEL_HOST_SLOT(apply_pragma, 21);
BRISEL_HOST_SLOT(release, 22);
#undef BRISEL_HOST_SLOT
static_assert(sizeof(HostInterface) == (kHostOperationCount + 1) * sizeof(void (*)()));

// The pair the VM holds for one run: the host object and its table. Copies
// share the object; whoever created the host drops it once with release().
struct Host {
  void* object = nullptr;
  const HostInterface* table = nullptr;

  HostResult<std::optional<Value>> get_global(std::string_view name) const {
    return table->get_global(object, name);
  }
  HostResult<std::optional<Value>> set_global(std::string_view name, Value value) const {
    return table->set_global(object, name, value);
  }
  HostResult<std::optional<Value>> delete_global(std::string_view name) const {
    return table->delete_global(object, name);
  }
  HostResult<Value> call_object(HostBinaryOp op, Value a, Value b) const {
    return table->call_object(object, static_cast<std::uint8_t>(op), a, b);
  }
  HostResult<PyObject*> registry() const { return table->registry(object); }
  HostResult<PyObject*> get_iter(PyObject* obj) const { return table->get_iter(object, obj); }
  bool has_global(std::string_view name) const { return table->has_global(object, name); }
  ParentScope capture_scope(const std::shared_ptr<NativeClosureScope>& closure) const {
    return table->capture_scope(object, closure);
  }
  PyObject* contains_fn() const { return table->contains_fn(object); }
  HostResult<Value> getattr(Value obj, std::string_view name) const { return table->getattr(object, obj, name); }
  HostResult<void> setattr(Value obj, std::string_view name, Value value) const {
    return table->setattr(object, obj, name, value);
  }
  HostResult<Value> getitem(Value obj, Value key) const { return table->getitem(object, obj, key); }
  HostResult<void> setitem(Value obj, Value key, Value value) const {
    return table->setitem(object, obj, key, value);
  }
  HostResult<Value> is_true(Value item, Value container) const { return table->is_true(object, item, container); }
  PyObject* context() const { return table->context(object); }
  HostResult<void> update_globals(PyObject* dict) const { return table->update_globals(object, dict); }
  HostResult<PyObject*> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter,
                                  PyObject* spare = nullptr) const {
    return table->broadcast(object, target, op, operand, is_filter, spare);
  }
  HostResult<PyObject*> nd_recursion(PyObject* seed, PyObject* function) const {
    return table->nd_recursion(object, seed, function);
  }
  HostResult<PyObject*> nd_map(PyObject* data, PyObject* function) const {
    return table->nd_map(object, data, function);
  }
  HostResult<PyObject*> broadcast_nd_recursion(PyObject* data, PyObject* function) const {
    return table->broadcast_nd_recursion(object, data, function);
  }
  HostResult<PyObject*> broadcast_nd_map(PyObject* data, PyObject* function) const {
    return table->broadcast_nd_map(object, data, function);
  }
  // A table without the operation (a test's) applies nothing.
  HostResult<void> apply_pragma(Value directive, Value value) const {
    if (!table->apply_pragma) return {};
    return table->apply_pragma(object, directive, value);
  }
  void release() const {
    if (table && table->release) table->release(object);
  }
};

}  // namespace brisel::kiln::vm
