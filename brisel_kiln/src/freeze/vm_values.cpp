/*
 * Converts VM value words to frozen trees and back, and packs a VM function for a worker. Freezing
 * starts at freeze_word, which reads numbers, bools and nil from the bits; structs go to
 * freeze_struct and Python objects to freeze_object, and these recurse through one another with a
 * shared depth count. Thawing mirrors this: thaw_to_vm_value makes simple values directly,
 * thaw_struct rebuilds instances, and thaw_object builds Python containers around them. A struct
 * handle has meaning just within its registry, so type and field names travel instead.
 */
#include "brisel_kiln/src/freeze/vm_values.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "brisel_kiln/src/freeze/py_freeze.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::freeze {
namespace vm_values_detail {

using value::Value;

// A word with all these bits set has the form of a quiet NaN and is read as tagged; otherwise it
// is a plain double. Infinity, 0x7FF0000000000000, lacks bit 51 and so still counts as a double.
inline constexpr std::uint64_t kTaggedBits = 0x7FF8000000000000ull;
inline constexpr std::uint64_t kPayloadBits = (std::uint64_t{1} << 47) - 1;

std::optional<FrozenValue> freeze_word(Value v, std::size_t depth);

template <class C>
FrozenValue container(C c) {
  FrozenValue f;
  f.v = std::move(c);
  return f;
}

// A Python object: freeze_py, except that containers are walked here so
// that the struct objects inside them freeze as structs.
std::optional<FrozenValue> freeze_object(PyObject* obj, std::size_t depth) {
  // Ends the walk for a container that holds itself. No Python error is set here, so an empty
  // result does not imply a pending exception.
  if (depth > kMaxFrozenDepth) return std::nullopt;
  const bool list = PyList_Check(obj), tuple = PyTuple_Check(obj);
  if (list || tuple) {
    std::vector<FrozenValue> items;
    // For a list or tuple this is the same object with a new reference. The items are borrowed
    // from it, so it is released after the loop and on the failing exit.
    PyObject* seq = PySequence_Fast(obj, "");
    if (!seq) return std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto item = freeze_object(PySequence_Fast_GET_ITEM(seq, i), depth + 1);
      if (!item) {
        Py_DECREF(seq);
        return std::nullopt;
      }
      items.push_back(std::move(*item));
    }
    Py_DECREF(seq);
    if (list) return container(FrozenList{std::move(items)});
    return container(FrozenTuple{std::move(items)});
  }
  if (PyDict_Check(obj)) {
    FrozenDict d;
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &k, &val)) {
      auto fk = freeze_object(k, depth + 1);
      // A failed key leaves fv empty as well, so one test covers both halves of the pair.
      auto fv = fk ? freeze_object(val, depth + 1) : std::nullopt;
      if (!fv) return std::nullopt;
      d.pairs.emplace_back(std::move(*fk), std::move(*fv));
    }
    return container(std::move(d));
  }
  if (PyAnySet_Check(obj)) {
    FrozenSet s;
    PyObject* it = PyObject_GetIter(obj);
    if (!it) return std::nullopt;
    while (PyObject* item = PyIter_Next(it)) {
      auto f = freeze_object(item, depth + 1);
      Py_DECREF(item);
      if (!f) {
        Py_DECREF(it);
        return std::nullopt;
      }
      s.items.push_back(std::move(*f));
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on an error. Without this test a broken
    // iteration would pass as a shorter set.
    if (PyErr_Occurred()) return std::nullopt;
    return container(std::move(s));
  }
  if (auto f = freeze_py(obj)) return f;
  // TypeError means that freeze_py does not take this type, which is also its answer to a struct
  // object, so the attempt goes on. An overflow or other error is final.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
  PyErr_Clear();
  // A struct object: through its VM word.
  auto word = vm::value_from_py(obj);
  if (!word) return std::nullopt;
  std::optional<FrozenValue> out;
  // Words of other kinds are refused; a Python-object word would lead freeze_word back here with
  // the same object.
  if (word->is_struct()) out = freeze_word(*word, depth + 1);
  // The word is owned here and is released after the freeze, because freeze_struct reads the
  // instance through its handle.
  vm::release_owned_value(*word);
  return out;
}

std::optional<FrozenValue> freeze_struct(std::uint32_t handle, std::size_t depth) {
  vm::StructRegistry* registry = vm::current_tables().structs;
  if (!registry) return std::nullopt;
  auto snap = registry->snapshot_instance(handle);
  if (!snap) return std::nullopt;
  const vm::StructType* type = registry->type(snap->type_id);
  if (!type) return std::nullopt;
  FrozenStruct s;
  s.type_name = type->name;
  // Names and values are paired by position, and the shorter list sets the limit so that neither
  // index runs past its end.
  const std::size_t n = std::min(type->fields.size(), snap->fields.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto f = freeze_word(snap->fields[i], depth + 1);
    if (!f) return std::nullopt;
    s.fields.emplace_back(type->fields[i].name, std::move(*f));
  }
  return container(std::move(s));
}

std::optional<FrozenValue> freeze_word(Value v, std::size_t depth) {
  if (depth > kMaxFrozenDepth) return std::nullopt;
  const std::uint64_t bits = v.bits;
  if ((bits & kTaggedBits) != kTaggedBits) return FrozenValue::real(std::bit_cast<double>(bits));
  if (v.is_int()) {
    // Moving bit 46 up to bit 63 lets the arithmetic shift back copy the sign: 47 one bits become
    // 0xFFFFFFFFFFFE0000 and then -1, while payload 5 stays 5.
    const std::uint64_t payload = bits & kPayloadBits;
    // Sign-extended from bit 46.
    return FrozenValue::integer(static_cast<std::int64_t>(payload << 17) >> 17);
  }
  if (v.is_bool()) return FrozenValue::boolean(bits & 1);
  if (v.is_nil()) return FrozenValue::none();
  if (v.is_struct()) return freeze_struct(v.index(), depth);
  if (v.is_pyobj()) {
    PyObject* obj = vm::value_to_py(v);
    if (!obj) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto out = freeze_object(obj, depth);
    Py_DECREF(obj);
    // An empty optional is the whole failure report to the caller, so no exception may stay
    // pending.
    if (!out) PyErr_Clear();
    return out;
  }
  return std::nullopt;
}

// A Python object for a frozen tree that holds structs: the structs become
// instances of the current registry, their containers Python containers.
PyObject* thaw_object(const FrozenValue& f) {
  if (!frozen_contains_struct(f)) return thaw_py(f);
  if (f.kind() == FrozenKind::Struct) return vm::value_to_py_taking(thaw_to_vm_value(f));
  auto items_of = [](const std::vector<FrozenValue>& items) -> PyObject* {
    PyObject* list = PyList_New(0);
    for (const auto& item : items) {
      PyObject* o = list ? thaw_object(item) : nullptr;
      if (!o || PyList_Append(list, o) < 0) {
        Py_XDECREF(o);
        Py_XDECREF(list);
        return nullptr;
      }
      Py_DECREF(o);
    }
    return list;
  };
  switch (f.kind()) {
    case FrozenKind::List: return items_of(std::get<FrozenList>(f.v).items);
    case FrozenKind::Tuple: {
      PyObject* list = items_of(std::get<FrozenTuple>(f.v).items);
      PyObject* t = list ? PyList_AsTuple(list) : nullptr;
      Py_XDECREF(list);
      return t;
    }
    case FrozenKind::Set: {
      PyObject* list = items_of(std::get<FrozenSet>(f.v).items);
      PyObject* s = list ? PySet_New(list) : nullptr;
      Py_XDECREF(list);
      return s;
    }
    case FrozenKind::Dict: {
      PyObject* d = PyDict_New();
      for (const auto& [k, val] : std::get<FrozenDict>(f.v).pairs) {
        PyObject* ko = d ? thaw_object(k) : nullptr;
        PyObject* vo = ko ? thaw_object(val) : nullptr;
        // PyDict_SetItem does not steal references, so both are dropped whatever the outcome. For
        // equal keys the later pair wins.
        const bool ok = vo && PyDict_SetItem(d, ko, vo) == 0;
        Py_XDECREF(ko);
        Py_XDECREF(vo);
        if (!ok) {
          Py_XDECREF(d);
          return nullptr;
        }
      }
      return d;
    }
    default: return thaw_py(f);
  }
}

Value thaw_struct(const FrozenStruct& s) {
  vm::StructRegistry* registry = vm::current_tables().structs;
  if (!registry) return Value::nil();
  auto type_id = registry->find_type_by_name(s.type_name);
  if (!type_id) return Value::nil();
  const vm::StructType* type = registry->type(*type_id);
  std::vector<Value> fields(type->fields.size(), Value::nil());
  for (const auto& [name, frozen] : s.fields) {
    auto i = type->field_index(name);
    if (!i) continue;
    // If a name occurs twice, exchange hands back the earlier value so that it is released and not
    // leaked. With type fields x, y and frozen x=1, z=2 the result is [1, nil]; z is skipped
    // before it is thawed, so it leaves nothing to release.
    vm::release_owned_value(std::exchange(fields[*i], thaw_to_vm_value(frozen)), registry);
  }
  return Value::struct_handle(registry->create_instance(*type_id, std::move(fields)));
}

}  // namespace vm_values_detail

std::optional<FrozenValue> freeze_vm_value(value::Value v) { return vm_values_detail::freeze_word(v, 0); }

value::Value thaw_to_vm_value(const FrozenValue& f) {
  using value::Value;
  switch (f.kind()) {
    case FrozenKind::Int: return vm::int_value_from_i64(std::get<std::int64_t>(f.v));
    case FrozenKind::Float: {
      std::uint64_t bits = std::bit_cast<std::uint64_t>(std::get<double>(f.v));
      // A NaN such as 0x7FF8000000000000 would be read as a tagged word. The replacement has bit
      // 51 clear, so freeze_word takes it for a double, and its low bit set, without which it
      // would be infinity. The NaN's sign and payload are lost.
      if ((bits & vm_values_detail::kTaggedBits) == vm_values_detail::kTaggedBits) bits = 0x7FF0000000000001ull;
      return Value::from_bits(bits);
    }
    case FrozenKind::Bool: return Value::boolean(std::get<bool>(f.v));
    case FrozenKind::None: return Value::nil();
    case FrozenKind::Struct: return vm_values_detail::thaw_struct(std::get<FrozenStruct>(f.v));
    default: break;
  }
  PyObject* obj = vm_values_detail::thaw_object(f);
  if (!obj) {
    PyErr_Clear();
    return Value::nil();
  }
  auto v = vm::value_from_py_taking(obj);
  if (!v) {
    PyErr_Clear();
    return Value::nil();
  }
  return *v;
}

bool frozen_contains_struct(const FrozenValue& f) {
  auto any = [](const std::vector<FrozenValue>& items) {
    for (const auto& i : items)
      if (frozen_contains_struct(i)) return true;
    return false;
  };
  // Dict keys are searched as well as values, since thaw_object rebuilds both.
  switch (f.kind()) {
    case FrozenKind::Struct: return true;
    case FrozenKind::List: return any(std::get<FrozenList>(f.v).items);
    case FrozenKind::Tuple: return any(std::get<FrozenTuple>(f.v).items);
    case FrozenKind::Set: return any(std::get<FrozenSet>(f.v).items);
    case FrozenKind::Dict:
      for (const auto& [k, v] : std::get<FrozenDict>(f.v).pairs)
        if (frozen_contains_struct(k) || frozen_contains_struct(v)) return true;
      return false;
    default: return false;
  }
}

std::optional<nd::ExportedFunction> export_vm_function(const std::string& name, PyObject* obj, bool is_static) {
  if (!obj || !vm::is_vmfunction_instance(obj)) return std::nullopt;
  vm::VmFunctionTarget target = vm::vmfunction_target(obj);
  if (!target.code) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (target.closure && !target.closure->snapshot().empty()) return std::nullopt;
  const auto body = target.code->definition_bytes();
  if (!body) return std::nullopt;
  nd::ExportedFunction out;
  out.name = name;
  out.body = *body;
  const auto& names = target.code->varnames;
  // Parameters are the first nargs entries of varnames: with nargs 2 and names a, b, tmp the
  // record gets a and b.
  for (std::size_t i = 0; i < target.code->nargs && i < names.size(); ++i) out.params.push_back(names[i]);
  out.is_static = is_static;
  return out;
}

}  // namespace brisel::kiln::freeze
