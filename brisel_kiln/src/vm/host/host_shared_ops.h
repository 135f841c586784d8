// Host operations that both hosts share: attribute read and write, item
// read and write and the containment test, on values the VM does not own (Python
// objects behind object-table handles). The Value arguments stay with the
// caller; the Python objects made for a call are dropped when it ends.
// A failed Python operation is RuntimeError with the exception's display
// text (a failed attribute read with a did-you-mean suggestion among the
// object's names); a failed conversion of a fetched attribute or item keeps
// the exception's kind.
// Interpreter lock held.
#pragma once

#include <functional>
#include <string_view>

#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/host/host_ops.h"

namespace brisel::kiln::vm {

// getattr(obj, name), converted back.
HostResult<Value> host_getattr(Value obj, std::string_view name);
// setattr(obj, name, value).
HostResult<void> host_setattr(Value obj, std::string_view name, Value value);
// obj[key], converted back.
HostResult<Value> host_getitem(Value obj, Value key);
// obj[key] = value.
HostResult<void> host_setitem(Value obj, Value key, Value value);
// The Bool of the truth of operators.contains(container, item).
HostResult<Value> host_is_true(const HostOperators& ops, Value item, Value container);

// ND work of both hosts on Python objects.

// `each` applied to every element of `target` in iteration order: a tuple
// for a tuple target (or a subclass), else a list. The first failure of
// `each` is the result; a failing iteration or tuple conversion keeps the
// Python exception's kind; a failing append is `append_failure` of the
// pending exception.
using NdElementFn = std::function<HostResult<PyObject*>(PyObject* element)>;
HostResult<PyObject*> nd_over_elements(PyObject* target, const NdElementFn& each, VMError (*append_failure)());

// The host-table entries that every host fills alike, over its own
// `operators` and `context` fields (H: the host's type).
template <class H>
struct SharedHostSlots {
  static H& self(void* host) { return *static_cast<H*>(host); }
  static PyObject* contains_fn(void* host) { return host_contains_fn(self(host).operators); }
  static HostResult<Value> getattr(void*, Value obj, std::string_view name) { return host_getattr(obj, name); }
  static HostResult<void> setattr(void*, Value obj, std::string_view name, Value value) {
    return host_setattr(obj, name, value);
  }
  static HostResult<Value> getitem(void*, Value obj, Value key) { return host_getitem(obj, key); }
  static HostResult<void> setitem(void*, Value obj, Value key, Value value) { return host_setitem(obj, key, value); }
  static HostResult<Value> is_true(void* host, Value item, Value container) {
    return host_is_true(self(host).operators, item, container);
  }
  static PyObject* context(void* host) { return self(host).context; }
};

}  // namespace brisel::kiln::vm
