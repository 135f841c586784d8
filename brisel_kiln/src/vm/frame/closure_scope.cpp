/*
 * Walks a closure scope and its parents to find, test, overwrite or export captured values. A walk
 * goes from scope to scope through native parents and ends at a Python dict, a Globals map or no
 * parent. Lookups hand out clones, while writes take over the caller's reference and release the
 * value they replace. When entries are added or cleared, layout_id_ and present_key_ are renewed
 * together, so positions cached under the old id stop matching. Python errors are swallowed on
 * these walks; export_to_dict leaves its error set for the caller.
 */
#include "brisel_kiln/src/vm/frame/closure_scope.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace closure_scope_detail {

// The dict's entry of that name converted to a value, or none; Python
// failures are discarded.
std::optional<Value> dict_lookup(PyObject* dict, std::string_view name) {
  // The bytes are decoded as UTF-8, so a name that is not valid UTF-8 fails here and counts as
  // unbound.
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!key) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A null result means either no such key or a failed lookup. Both end as unbound, and
  // PyErr_Clear does nothing when no error is set.
  PyObject* hit = PyDict_GetItemWithError(dict, key);  // borrowed
  Py_DECREF(key);
  if (!hit) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The dict only lends its entry, so a reference is added for the conversion to take over.
  Py_INCREF(hit);
  auto v = value_from_py_taking(hit);
  if (!v) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

bool dict_has(PyObject* dict, std::string_view name) {
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!key) {
    PyErr_Clear();
    return false;
  }
  const int r = PyDict_Contains(dict, key);
  Py_DECREF(key);
  if (r < 0) PyErr_Clear();
  // PyDict_Contains answers 1, 0 or -1, so comparing with 1 turns a failure into absent.
  return r == 1;
}

}  // namespace closure_scope_detail

using namespace closure_scope_detail;

namespace {

// 1, 2, 3, ...: 0 names no layout.
std::uint64_t next_layout_id() {
  static std::atomic<std::uint64_t> next{1};
  // fetch_add gives the value before the addition, so the first id is 1. Relaxed order is enough
  // because only uniqueness matters, not the order seen by other threads.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<std::int64_t> live_scopes{0};

}  // namespace

std::int64_t live_closure_scope_count() { return live_scopes.load(std::memory_order_relaxed); }

// Members are initialised in the order they are declared, so layout_id_ must stay declared before
// present_key_, which is computed from it: id 5 gives key 10.
NativeClosureScope::NativeClosureScope(CaptureMap&& captured, ParentScope&& parent)
    : captured_(std::move(captured)),
      layout_id_(next_layout_id()),
      present_key_(layout_id_ << 1),
      parent_(std::move(parent)) {
  live_scopes.fetch_add(1, std::memory_order_relaxed);
}

NativeClosureScope::~NativeClosureScope() {
  // clear() but for the new layout id, which nothing reads any more, and
  // the entries released where they lie: nothing else holds the scope.
  for (const auto& [name, v] : captured_) {
    if (v.is_pyobj() || v.is_bigint() || v.is_complex()) value_release(v);
  }
  live_scopes.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<NativeClosureScope> NativeClosureScope::make(CaptureMap&& captured, ParentScope&& parent) {
  // allocate_shared puts the scope and its reference counts into one allocation, so a new scope
  // costs one request to the closure pool rather than two.
  return std::allocate_shared<NativeClosureScope>(ClosureAllocator<NativeClosureScope>(), std::move(captured),
                                                 std::move(parent));
}

void NativeClosureScope::define(std::string_view name, Value value) {
  auto it = captured_.find(name);
  if (it != captured_.end()) {
    // The old word is copied out and released only after the new one is stored, so the entry never
    // names a released value, even if the release runs Python code.
    const Value old = it->second;
    it.value() = value;
    release_owned_value(old);
  } else {
    captured_.emplace(name, value);
    // Another arrangement: the scopes sharing the old one lack the entry.
    layout_id_ = next_layout_id();
    present_key_ = layout_id_ << 1;
  }
  // A name is listed once however often it is defined, and a captured name that define overwrites
  // is listed too.
  if (!is_defined_name(name)) {
    if (!defined_names_) defined_names_ = std::make_unique<std::vector<std::string>>();
    defined_names_->emplace_back(name);
  }
}

bool NativeClosureScope::is_defined_name(std::string_view name) const {
  if (!defined_names_) return false;
  for (const std::string& defined : *defined_names_) {
    if (defined == name) return true;
  }
  return false;
}

std::optional<Value> NativeClosureScope::lookup_native(std::string_view name) const {
  std::optional<std::uint32_t> unused;
  return lookup_native(name, unused);
}

// A nil entry does not stop the search, which goes on to the parent. own_position is written only
// on a hit in this scope and is otherwise left as passed, so the caller should pass it empty.
std::optional<Value> NativeClosureScope::lookup_native(std::string_view name,
                                                       std::optional<std::uint32_t>& own_position) const {
  for (const NativeClosureScope* s = this; s;) {
    auto it = s->captured_.find(name);
    if (it != s->captured_.end() && !it->second.is_nil()) {
      if (s == this) own_position = static_cast<std::uint32_t>(it - s->captured_.begin());
      value_clone(it->second);
      return it->second;
    }
    // A dict or Globals parent ends the native walk, so a name bound only there comes out as not
    // found.
    if (s->parent_.kind() != ParentScope::Kind::Closure) break;
    s = s->parent_.closure_scope().get();
  }
  return std::nullopt;
}

std::optional<Value> NativeClosureScope::resolve(std::string_view name) const {
  for (const NativeClosureScope* s = this; s;) {
    auto it = s->captured_.find(name);
    if (it != s->captured_.end() && !it->second.is_nil()) {
      value_clone(it->second);
      return it->second;
    }
    switch (s->parent_.kind()) {
      case ParentScope::Kind::None: return std::nullopt;
      case ParentScope::Kind::Closure: s = s->parent_.closure_scope().get(); break;
      case ParentScope::Kind::PyGlobals: return dict_lookup(s->parent_.py_dict(), name);
      case ParentScope::Kind::Globals: {
        const auto& g = s->parent_.standalone_globals();
        if (!g) return std::nullopt;
        auto r = g->get(name);
        // The answer has two levels, whether the read worked and whether the name is bound;
        // failing at either gives nullopt.
        return r ? *r : std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Nothing is cloned or converted here, so a dict entry that cannot be converted is contained
// although resolve finds no value for it.
bool NativeClosureScope::contains(std::string_view name) const {
  for (const NativeClosureScope* s = this; s;) {
    auto it = s->captured_.find(name);
    if (it != s->captured_.end() && !it->second.is_nil()) return true;
    switch (s->parent_.kind()) {
      case ParentScope::Kind::None: return false;
      case ParentScope::Kind::Closure: s = s->parent_.closure_scope().get(); break;
      case ParentScope::Kind::PyGlobals: return dict_has(s->parent_.py_dict(), name);
      case ParentScope::Kind::Globals: {
        const auto& g = s->parent_.standalone_globals();
        if (!g) return false;
        auto r = g->contains(name);
        return r && *r;
      }
    }
  }
  return false;
}

// Unlike the lookups, this stops at a nil entry. With x nil here and 5 in the parent,
// lookup_native gives 5, but assigning x writes this scope's entry and leaves the parent's alone.
bool NativeClosureScope::assign_existing(std::string_view name, Value value, StructRegistry* registry) {
  for (NativeClosureScope* s = this; s;) {
    auto it = s->captured_.find(name);
    if (it != s->captured_.end()) {
      const Value old = it->second;
      it.value() = value;
      release_owned_value(old, registry);
      return true;
    }
    switch (s->parent_.kind()) {
      case ParentScope::Kind::None: return false;
      case ParentScope::Kind::Closure: s = s->parent_.closure_scope().get(); break;
      case ParentScope::Kind::PyGlobals: {
        PyObject* dict = s->parent_.py_dict();
        // The name must already be in the dict: assignment never creates a binding there.
        if (!dict_has(dict, name)) return false;
        PyObject* obj = value_to_py(value);
        // A failed conversion is folded into the same -1 as a failed store. Either way the error
        // is cleared and the caller still owns the value.
        const int r = obj ? PyDict_SetItemString(dict, std::string(name).c_str(), obj) : -1;
        Py_XDECREF(obj);
        if (r < 0) {
          PyErr_Clear();
          return false;
        }
        // The dict holds its own reference to the converted object, so the reference taken over
        // from the caller is given up here.
        release_owned_value(value, registry);
        return true;
      }
      case ParentScope::Kind::Globals: {
        const auto& g = s->parent_.standalone_globals();
        if (!g) return false;
        auto has = g->contains(name);
        if (!has || !*has) return false;
        auto replaced = g->insert(name, value);
        if (!replaced) return false;
        // The outer level says the insert worked, the inner one whether a value was replaced; only
        // a replaced value needs releasing.
        if (*replaced) release_global_value(**replaced, registry);
        return true;
      }
    }
  }
  return false;
}

bool NativeClosureScope::export_to_dict(PyObject* dict) const {
  for (const auto& [name, v] : captured_) {
    if (v.is_nil()) continue;
    PyObject* obj = value_to_py(v);
    const int r = obj ? PyDict_SetItemString(dict, name.c_str(), obj) : -1;
    Py_XDECREF(obj);
    if (r < 0) return false;
  }
  return true;
}

// The scope still owns the references, so a caller that keeps a value past a clear or an overwrite
// must clone it first.
std::vector<std::pair<std::string, Value>> NativeClosureScope::snapshot() const {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(captured_.size());
  for (const auto& [name, v] : captured_) out.emplace_back(name, v);
  return out;
}

void NativeClosureScope::clear() {
  CaptureMap old;
  // The entries are moved out and the layout renewed before anything is released, so code run by a
  // release finds an empty scope, not half-released entries. The parent and the list of defined
  // names stay.
  old.swap(captured_);
  layout_id_ = next_layout_id();
  present_key_ = layout_id_ << 1;
  for (const auto& [name, v] : old) {
    if (v.is_pyobj() || v.is_bigint() || v.is_complex()) value_release(v);
  }
}

// Each entry is mapped once from its old id, so mappings do not chain: with 3 to 7 and 7 to 9, a
// captured symbol 3 becomes 7, not 9. Names and order stay, so the layout id does too.
void NativeClosureScope::remap_symbols(const std::unordered_map<std::uint32_t, std::uint32_t>& map) {
  for (auto it = captured_.begin(); it != captured_.end(); ++it) {
    if (!it->second.is_symbol()) continue;
    auto m = map.find(it->second.index());
    if (m != map.end()) it.value() = Value::symbol(m->second);
  }
}

void NativeClosureScope::rebase_functions(std::uint32_t offset) {
  for (auto it = captured_.begin(); it != captured_.end(); ++it) {
    const Value v = it->second;
    // The canary is recognised by its whole word and must keep it. Other functions shift at each
    // call, index 4 with offset 10 becoming 14, so call this once per move between tables.
    if (!v.is_vmfunc() || v.bits == value::kCanaryWord) continue;
    it.value() = Value::vmfunc(v.index() + offset);
  }
}

}  // namespace brisel::kiln::vm
