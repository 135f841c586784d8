/*
 * Connects the VM's host table to a VMHost and manages what that host owns. The VM calls through
 * `kVMHostTable` with an untyped pointer, which each adapter that needs the host casts back before
 * it works on the globals map, the operator table or the standalone broadcast and ND functions.
 * Name lookups and assignments go straight to the shared map, and a borrow conflict there becomes
 * a recorded fatal error, except in the plain existence test. The host is built only once its
 * operators have loaded, and its end releases the Python references and closes the worker pool.
 */
#include "brisel_kiln/src/vm/host/vm_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/nd/worker_process.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace vm_host_detail {

// The pointer must come from `as_host(VMHost*)`; nothing checks the type.
VMHost& self(void* host) { return *static_cast<VMHost*>(host); }

// A borrow conflict on the map is a fault of the embedding, not of the
// program: it is recorded as such (the binding layer raises it as the panic
// when control returns to Python) and ends the instruction.
VMError borrow_fault(BorrowError e) {
  std::string text = std::string("Globals: ") + bind::borrow_error_text(e);
  brisel::value::note_fatal_error(text);
  return VMError::runtime_error(std::move(text));
}

// An empty optional means the name is not defined, which is no error at this level.
HostResult<std::optional<Value>> get_global(void* host, std::string_view name) {
  auto found = self(host).globals->get(name);
  if (!found) return brisel::unexpected(borrow_fault(found.error()));
  return *found;
}

HostResult<std::optional<Value>> set_global(void* host, std::string_view name, Value value) {
  // The map needs a reference of its own besides the caller's. It is taken before the insert and
  // given back if the insert fails; the value that was replaced goes to the caller.
  value_clone(value);
  auto previous = self(host).globals->insert(name, value);
  if (!previous) {
    value_release(value);
    return brisel::unexpected(borrow_fault(previous.error()));
  }
  return *previous;
}

HostResult<std::optional<Value>> delete_global(void* host, std::string_view name) {
  auto removed = self(host).globals->remove(name);
  if (!removed) return brisel::unexpected(borrow_fault(removed.error()));
  return *removed;
}

HostResult<Value> call_object(void* host, std::uint8_t op, Value a, Value b) {
  return call_host_operator(self(host).operators, op, a, b);
}

// There is no context to take a registry from, so this operation fails on each call.
HostResult<PyObject*> registry(void*) {
  return brisel::unexpected(VMError::runtime_error("Registry not available in standalone mode"));
}

HostResult<PyObject*> get_iter(void* host, PyObject* obj) { return host_get_iter(self(host).operators, obj); }

// A bool cannot carry an error, so a borrow conflict reads as "not defined" and, unlike in
// `get_global`, is not recorded.
bool has_global(void* host, std::string_view name) {
  auto found = self(host).globals->contains(name);
  return found && *found;
}

// A function made inside a closure gets that closure as its parent; only one made outside any
// closure gets the globals directly.
ParentScope capture_scope(void* host, const std::shared_ptr<NativeClosureScope>& closure) {
  if (closure) return ParentScope::closure(closure);
  return ParentScope::globals(self(host).globals);
}

// Nothing to do: `set_global` already writes into the host's own map.
HostResult<void> update_globals(void*, PyObject*) { return {}; }

HostResult<PyObject*> broadcast(void* host, PyObject* target, PyObject* op, PyObject* operand, bool is_filter,
                                PyObject* spare) {
  return standalone_broadcast(self(host), target, op, operand, is_filter, spare);
}
HostResult<PyObject*> nd_recursion(void* host, PyObject* seed, PyObject* func) {
  return standalone_nd_recursion(self(host), seed, func);
}
HostResult<PyObject*> nd_map(void* host, PyObject* data, PyObject* func) {
  return standalone_nd_map(self(host), data, func);
}
HostResult<PyObject*> broadcast_nd_recursion(void* host, PyObject* data, PyObject* func) {
  return broadcast_nd(self(host), data, func, false);
}
HostResult<PyObject*> broadcast_nd_map(void* host, PyObject* data, PyObject* func) {
  return broadcast_nd(self(host), data, func, true);
}

HostResult<void> apply_pragma(void* host, Value directive, Value value) {
  return apply_nd_pragma(self(host), directive, value);
}

// Fits only hosts made with `new`. If a unique_ptr still owns the host, it must give up ownership
// first, or the host is deleted twice.
void release(void* host) { delete static_cast<VMHost*>(host); }

}  // namespace vm_host_detail

// The entries are matched by position, so their order must be that of the fields of
// `HostInterface`.
const HostInterface kVMHostTable = {
    vm_host_detail::get_global,
    vm_host_detail::set_global,
    vm_host_detail::delete_global,
    vm_host_detail::call_object,
    vm_host_detail::registry,
    vm_host_detail::get_iter,
    vm_host_detail::has_global,
    vm_host_detail::capture_scope,
    SharedHostSlots<VMHost>::contains_fn,
    SharedHostSlots<VMHost>::getattr,
    SharedHostSlots<VMHost>::setattr,
    SharedHostSlots<VMHost>::getitem,
    SharedHostSlots<VMHost>::setitem,
    SharedHostSlots<VMHost>::is_true,
    SharedHostSlots<VMHost>::context,
    vm_host_detail::update_globals,
    vm_host_detail::broadcast,
    vm_host_detail::nd_recursion,
    vm_host_detail::nd_map,
    vm_host_detail::broadcast_nd_recursion,
    vm_host_detail::broadcast_nd_map,
    vm_host_detail::apply_pragma,
    vm_host_detail::release,
};

// The workers are closed while the pool still exists; empty slots are skipped. A unique_ptr does
// not call its deleter for null, so `pool` needs no test.
void WorkerPoolCloser::operator()(nd::WorkerPool* pool) const {
  for (auto& slot : pool->slots)
    if (slot) slot->close();
  delete pool;
}

// This body runs before the members are destroyed, and those go in reverse order of declaration:
// the worker pool closes first, then the operators and last the share of the globals are dropped.
VMHost::~VMHost() {
  bind::release_object(context);
  bind::release_object(policy);
  bind::release_object(import_loader);
}

void VMHost::set_context(PyObject* ctx) {
  // The new reference is taken before the old one is released, so passing the current context
  // again cannot free it. The exchange stores the new pointer first, so code run by the release
  // never finds the old one in the field.
  Py_XINCREF(ctx);
  bind::release_object(std::exchange(context, ctx));
}

std::unique_ptr<VMHost> host_with_globals(std::shared_ptr<Globals> globals) {
  std::optional<HostOperators> ops = load_host_operators();
  if (!ops) return nullptr;
  return std::make_unique<VMHost>(std::move(globals), std::move(*ops));
}

void drain_globals(Globals& globals, StructRegistry* registry) { globals.drain(registry); }

}  // namespace brisel::kiln::vm
