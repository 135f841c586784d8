// Calling a struct type: argument matching against the fields, declared
// field types, the new instance and its initialiser frame; and the super
// proxy that the frame of a method call reaches `super` through.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/structs/py_type_checks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/super_proxy.h"

namespace brisel::kiln::vm {
namespace struct_construction_detail {

namespace td = brisel::vm::type_desc;

// The second half of each pair is ignored, so a name listed twice with different second halves is
// printed once: (b, x), (a, x), (a, y) gives 'a', 'b'.
std::string quoted_sorted(const std::set<AbstractMethod>& methods) {
  std::vector<std::string> names;
  for (const auto& [n, s] : methods) names.push_back(n);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

HostResult<void> check_instantiable(const StructType& t) {
  if (t.abstract_methods.empty()) return {};
  return unexpected(VMError::runtime_error("cannot instantiate abstract struct '" + t.name +
                                           "' (unimplemented: " + quoted_sorted(t.abstract_methods) + ")"));
}

std::string field_value_type_name(Value v) {
  PyObject* obj = value_to_py(v);
  if (!obj) {
    PyErr_Clear();  // only a message's word
    return "object";
  }
  std::string name = py_value_type_name(obj);
  Py_DECREF(obj);
  return name;
}

// Checks every declared field type and coerces the primitive ones in place.
// On a mismatch the values go back to the caller: the coerced ones own what
// their originals owned, so dropping them all is still exact.
HostResult<void> check_struct_field_types(const StructType& t, std::vector<Value>& values) {
  // call_struct_type hands in one value per field on both of its routes, so the smaller size is
  // normally simply the field count.
  const std::size_t n = std::min(t.fields.size(), values.size());
  auto mismatch = [&](std::size_t i) {
    return unexpected(VMError::type_error("field '" + t.fields[i].name + "' of '" + t.name + "' expects '" +
                                          brisel::vm::type_spec_to_string(*t.fields[i].type) + "' but got '" +
                                          field_value_type_name(values[i]) + "'"));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& type = t.fields[i].type;
    if (!type || type->is_any()) continue;
    if (const auto* prim = type->get_if<td::Primitive>()) {
      // An exact primitive stays as it is. Otherwise check_typed_value may hand back a different
      // word, which replaces the value; on a refusal values[i] is still the given one, so the
      // message names the type the caller passed.
      if (brisel::arith::typed_value_is_exact(values[i], prim->kind)) continue;
      auto checked = brisel::arith::check_typed_value(values[i], prim->kind);
      if (!checked.ok) return mismatch(i);
      values[i] = checked.value;
      continue;
    }
    PyObject* obj = value_to_py(values[i]);
    if (!obj) return unexpected(vm_error_from_pending_pyerr());
    // The answer has three outcomes: negative means a Python error is pending, zero is a mismatch,
    // positive a match. The temporary object is released before any of them returns.
    const int r = py_value_matches_type(obj, *type, Py_None);
    Py_DECREF(obj);
    if (r < 0) return unexpected(vm_error_from_pending_pyerr());
    if (r == 0) return mismatch(i);
  }
  return {};
}

// Clearing after the release makes a second call on the same vector harmless, which the failure
// lambdas of call_struct_type depend on.
void drop_construction_values(std::vector<Value>& values) {
  for (Value v : values) release_owned_value(v);
  values.clear();
}

// Pushes the instance's initialiser frame on vm.frames: true, or false when
// the type has no runnable init method.
HostResult<bool> push_initializer_frame(VM& vm, const StructType& t, Value instance) {
  PyObject* init = t.init_method();
  if (!init) return false;
  PyObject* code_attr = PyObject_GetAttrString(init, "vm_code");
  if (!code_attr) {
    PyErr_Clear();
    return false;
  }
  SharedCode code = code_object_from_py(code_attr);
  Py_DECREF(code_attr);
  if (!code) return unexpected(vm_error_from_pending_pyerr());
  // A refused push leaves nothing to undo, since the instance has not been cloned for the frame
  // yet.
  Frame* pushed = vm.frames.push(code);
  if (!pushed) return unexpected(recursion_limit_error());
  Frame& f = *pushed;
  // Local 0 needs a reference of its own, beside the one finish_construction keeps for the caller.
  // A frame without locals has nowhere to put it, so it is given back at once.
  value_clone(instance);
  if (!f.locals.empty()) f.locals[0] = instance;
  else release_owned_value(instance, vm.struct_registry.get());
  // The call's value is the instance that finish_construction pushes, so whatever the initialiser
  // returns must not land on the caller's stack as well.
  f.discard_result = true;
  f.hot_caller = false;
  // The owner is the type that wrote init (a base's init is inherited as
  // its own function), so that its `super` goes past that type.
  auto proxy = code->names_super ? install_super_proxy(vm, instance, method_supplier(vm, instance, init), f)
                                 : HostResult<void>();
  // The call_stack entry is added further down, so a failure here has to undo the frame and
  // nothing else.
  if (!proxy) {
    vm.frames.pop(vm.struct_registry.get());
    return unexpected(std::move(proxy.error()));
  }
  // The initialiser's frame is the top already: the entries of the frames
  // below it go first.
  materialize_calls(vm, 1);
  vm.call_stack.push_back(CallInfo{code->call_name(), vm.current_start_byte});
  return true;
}

// Takes over one value per field. The instance leaves either through `push`, when an initialiser
// frame was entered, or in the result, but not both ways, so the caller has a single reference to
// account for.
HostResult<StructCall> finish_construction(VM& vm, const StructType& t, std::uint32_t type_id, std::vector<Value> values,
                              const std::function<void(Value)>& push) {
  if (auto r = check_struct_field_types(t, values); !r) {
    drop_construction_values(values);
    return unexpected(std::move(r.error()));
  }
  StructRegistry& reg = *vm.struct_registry;
  // On success the instance owns the field values and they are not released here again. On failure
  // they still belong to this function and are dropped.
  const auto made = reg.try_create_instance(type_id, values);
  if (!made) {
    drop_construction_values(values);
    return unexpected(VMError::out_of_memory(kNoMemoryForInstance));
  }
  const Value instance = Value::struct_handle(*made);
  // `t` may move when the initialiser's code registers types; re-read it.
  auto entered = push_initializer_frame(vm, *reg.type(type_id), instance);
  if (!entered) {
    // The field values went into the instance, so releasing its handle is the whole cleanup.
    release_owned_value(instance, &reg);
    return unexpected(std::move(entered.error()));
  }
  StructCall out;
  if (*entered) {
    // The initialiser's frame is already the top of vm.frames at this point, so `push` must reach
    // the caller's stack by itself and not through the current top frame.
    push(instance);
    out.init_entered = true;
  } else {
    out.instance = instance;
  }
  return out;
}

}  // namespace struct_construction_detail

using namespace struct_construction_detail;

// Resolves a callee by object identity, with the object's pointer as the key of struct_type_index.
// A value that is no Python object, an empty table slot and an undeclared type all give nullopt.
std::optional<std::uint32_t> struct_type_of_callee(const VM& vm, Value callee) {
  if (!callee.is_pyobj() || vm.struct_type_index.empty()) return std::nullopt;
  // The caller's handle keeps the object alive: read without a reference.
  PyObject* obj = object_table().peek(callee.index());
  if (!obj) return std::nullopt;
  auto it = vm.struct_type_index.find(obj);
  if (it == vm.struct_type_index.end()) return std::nullopt;
  return it->second;
}

// Resolves the callee and consumes its handle in one table operation. With a non-null *taken the
// caller owns that reference and the handle is gone; with null the handle is still held.
// drop_struct_callee tells the two cases apart by the same pointer.
std::optional<std::uint32_t> take_struct_type_of_callee(const VM& vm, Value callee, PyObject** taken) {
  *taken = nullptr;
  if (!callee.is_pyobj() || vm.struct_type_index.empty()) return std::nullopt;
  if (ObjectTable* table = made_object_table()) {
    std::uint32_t type_id = 0;
    // The predicate keeps the id it found, so a successful take needs no second lookup.
    const auto is_type = [&](PyObject* o) {
      const std::uint32_t* id = vm.struct_type_index.lookup(o);
      if (!id) return false;
      type_id = *id;
      return true;
    };
    PyObject* obj;
    bool last;
    // 0 means the object is no struct type and 1 that the handle was taken. Any other answer falls
    // through to the plain lookup, with *taken still null. When this was the last handle, the
    // table's own reference is passed on; otherwise a new one is made.
    const int got = table->try_take_if(callee.index(), is_type, &obj, &last);
    if (got == 0) return std::nullopt;
    if (got == 1) {
      *taken = last ? obj : Py_NewRef(obj);
      return type_id;
    }
  }
  return struct_type_of_callee(vm, callee);
}

// Releases exactly one thing: the reference that take_struct_type_of_callee handed out, or else
// the callee's handle, which was then not consumed.
void drop_struct_callee(PyObject* taken, Value callee) {
  if (taken) Py_DECREF(taken);
  else release_holding_gil(callee, nullptr);
}

// Copies the argument words without cloning them, so ownership moves only if the caller goes on to
// use the vector. Running out of memory becomes nullopt because no exception may leave a noexcept
// function; the arguments are then still the caller's to release.
std::optional<std::vector<Value>> struct_call_fields(StructRegistry* registry, const Value* args,
                                                     std::size_t argc) noexcept {
  try {
    return registry ? registry->field_vector(args, argc) : std::vector<Value>(args, args + argc);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

VMError struct_call_without_memory(StructRegistry* registry, const Value* args, std::size_t argc,
                                   PyObject* taken, Value callee) {
  release_owned_values(std::span<const Value>(args, argc), registry);
  drop_struct_callee(taken, callee);
  return VMError::out_of_memory(kNoMemoryForInstance);
}

// The short route for a call that needs no matching, defaults, coercion or initialiser. Nullopt
// means that nothing was consumed, so the same arguments can still go to call_struct_type, which
// also produces the error messages. With three fields, the last one defaulted, a call with two
// arguments is turned away here and completed there.
std::optional<Value> construct_exact_struct(VM& vm, std::uint32_t type_id, const Value* args, std::size_t argc) {
  StructRegistry* reg = vm.struct_registry.get();
  const StructType* t = reg ? reg->type(type_id) : nullptr;
  if (!t || argc != t->fields.size() || argc != t->exact_field_kinds.size() || !t->abstract_methods.empty() ||
      t->init_method()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < argc; ++i) {
    // A field marked kAnyFieldValue takes any word. For the others the value must already be
    // exact, because a coerced value could not be written back into the borrowed arguments.
    const std::uint8_t kind = t->exact_field_kinds[i];
    if (kind != StructType::kAnyFieldValue && !brisel::arith::typed_value_is_exact(args[i], kind)) return std::nullopt;
  }
  const auto made = reg->try_create_instance_from(type_id, args, argc);
  if (!made) return std::nullopt;  // out of memory: the general call reports it
  return Value::struct_handle(*made);
}

// Owns both vectors from entry. Without kw_names the arguments are matched by count alone; with
// names they are placed into one slot per field. Both routes end in finish_construction with the
// values in field order.
HostResult<StructCall> call_struct_type(VM& vm, std::uint32_t type_id, std::vector<Value> args,
                                        std::vector<Value> kw_values, PyObject* kw_names,
                                        const std::function<void(Value)>& push) {
  const StructType* t = vm.struct_registry ? vm.struct_registry->type(type_id) : nullptr;
  // Works at every stage because a vector whose values have moved on is empty by then, so each
  // value is released once.
  auto fail = [&](VMError e) -> HostResult<StructCall> {
    drop_construction_values(args);
    drop_construction_values(kw_values);
    return unexpected(std::move(e));
  };
  if (!t) return fail(VMError::runtime_error("invalid struct type index " + std::to_string(type_id)));
  if (auto r = check_instantiable(*t); !r) return fail(std::move(r.error()));
  const std::size_t nfields = t->fields.size();
  const std::string& name = t->name;
  if (!kw_names) {
    const std::size_t argc = args.size();
    // With three fields, one of them defaulted, required is 2: one argument reports 1 missing, and
    // four are refused as too many for 3.
    const std::size_t required = static_cast<std::size_t>(
        std::count_if(t->fields.begin(), t->fields.end(), [](const FieldDef& f) { return !f.has_default; }));
    if (argc < required) {
      return fail(VMError::type_error(name + "() missing " + std::to_string(required - argc) +
                                      " required argument(s)"));
    }
    if (nfields < argc) {
      return fail(VMError::type_error(name + "() takes " + std::to_string(nfields) + " argument(s) but " +
                                      std::to_string(argc) + " were given"));
    }
    std::vector<Value> values = std::move(args);
    for (std::size_t i = argc; i < nfields; ++i) {
      // The type keeps its default, so the new instance needs a reference of its own to it.
      value_clone(t->fields[i].default_value);
      values.push_back(t->fields[i].default_value);
    }
    return finish_construction(vm, *t, type_id, std::move(values), push);
  }
  const std::size_t npos = args.size();
  if (npos > nfields) {
    return fail(VMError::type_error(name + "() takes " + std::to_string(nfields) + " argument(s) but " +
                                    std::to_string(npos) + " were given"));
  }
  std::vector<Value> slots(nfields, Value::nil());
  // Nil is also a value a caller can pass, so a nil slot does not show whether its field was
  // given; this vector records it.
  std::vector<bool> set(nfields, false);
  auto fail_slots = [&](VMError e) {
    drop_construction_values(slots);
    return fail(std::move(e));
  };
  for (std::size_t i = 0; i < npos; ++i) {
    slots[i] = args[i];
    set[i] = true;
  }
  // The words were copied into slots without cloning, so slots now owns them. Args must be emptied
  // before fail_slots can run, or its two drops would release the same values twice.
  args.clear();
  for (std::size_t k = 0; k < kw_values.size(); ++k) {
    PyObject* item = PyTuple_Check(kw_names) && static_cast<Py_ssize_t>(k) < PyTuple_GET_SIZE(kw_names)
                         ? PyTuple_GET_ITEM(kw_names, k)
                         : nullptr;
    if (!item || !PyUnicode_Check(item)) {
      // The values before k already sit in slots, so only the tail from k on may stay in kw_values
      // for the drop.
      std::vector<Value> rest(kw_values.begin() + static_cast<std::ptrdiff_t>(k), kw_values.end());
      kw_values = std::move(rest);
      return fail_slots(VMError::runtime_error(item ? "TypeError: keyword name must be a string"
                                                    : "IndexError: tuple index out of range"));
    }
    const char* s = PyUnicode_AsUTF8(item);
    const std::string kw = s ? s : "";
    const auto i = t->field_index(kw);
    VMError error = VMError::runtime_error("");
    if (!i) {
      error = VMError::type_error(name + "() got an unexpected keyword argument '" + kw + "'");
    } else if (set[*i]) {
      error = VMError::type_error(name + "() got multiple values for argument '" + kw + "'");
    } else {
      slots[*i] = kw_values[k];
      set[*i] = true;
      continue;
    }
    // With three keywords and a failure at k = 1, the first value is released through slots, and
    // the second and third through kw_values.
    std::vector<Value> rest(kw_values.begin() + static_cast<std::ptrdiff_t>(k), kw_values.end());
    kw_values = std::move(rest);
    return fail_slots(std::move(error));
  }
  // Every keyword value has found a slot, so emptying the vector without releasing leaves slots as
  // the one owner.
  kw_values.clear();
  for (std::size_t i = 0; i < nfields; ++i) {
    if (set[i] || !t->fields[i].has_default) continue;
    value_clone(t->fields[i].default_value);
    slots[i] = t->fields[i].default_value;
  }
  for (std::size_t i = npos; i < nfields; ++i) {
    if (!t->fields[i].has_default && slots[i].is_nil()) {
      return fail_slots(VMError::type_error(name + "() missing required argument: '" + t->fields[i].name + "'"));
    }
  }
  return finish_construction(vm, *t, type_id, std::move(slots), push);
}

namespace struct_construction_detail {

// The registry type of `instance` (borrowed): a live handle's type, or the
// type named like a BriselStruct object's struct, newest first; *handle is
// set for a handle.
std::optional<std::uint32_t> instance_type_id(VM& vm, Value instance, std::optional<std::uint32_t>* handle) {
  StructRegistry* reg = vm.struct_registry.get();
  if (!reg) return std::nullopt;
  std::string type_name;
  if (instance.is_struct()) {
    auto type_id = reg->type_id_of(instance.index());
    const StructType* t = type_id ? reg->type(*type_id) : nullptr;
    if (!t) return std::nullopt;
    type_name = t->name;
    if (handle) *handle = instance.index();
  } else {
    PyObject* obj = value_to_py(instance);
    if (!obj) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto name = struct_object_type_name(obj);
    Py_DECREF(obj);
    if (!name) return std::nullopt;
    type_name = std::move(*name);
  }
  // Either branch only yields a name; the id returned is the one the registry finds for that name.
  return reg->find_type_by_name(type_name);
}

}  // namespace struct_construction_detail

// Finds the type that wrote `fn`, given that derived types hold inherited methods as the same
// function. The inner break ends the search of one type but the walk goes on, so the furthest
// holder wins: with mro C, B, A and all three holding A's function, the answer is A.
std::optional<std::string> method_supplier(VM& vm, Value instance, PyObject* fn) {
  const auto id = instance_type_id(vm, instance, nullptr);
  if (!id) return std::nullopt;
  const StructRegistry& reg = *vm.struct_registry;
  std::optional<std::string> found;
  for (const std::string& name : reg.type(*id)->mro) {
    const auto base = reg.find_type_by_name(name);
    if (!base) continue;
    for (const auto& [m, method] : reg.type(*base)->methods.entries()) {
      if (method == fn) {
        found = name;
        break;
      }
    }
  }
  return found;
}

// Expects the method's frame on top and its call_stack entry already made, which is why a failure
// pops both, unlike the initialiser's route. Code that does not name `super` costs just the first
// test.
HostResult<void> equip_method_frame(VM& vm, PyObject* fn, std::optional<std::string> owner) {
  Frame& frame = vm.frames.top();
  if (!frame.code || !frame.code->names_super || frame.locals.empty()) return {};
  const Value receiver = frame.locals[0];
  if (!owner) owner = method_supplier(vm, receiver, fn);
  auto made = install_super_proxy(vm, receiver, owner, frame);
  if (made) return {};
  vm.frames.pop(vm.struct_registry.get());
  if (!vm.call_stack.empty()) vm.call_stack.pop_back();
  return unexpected(std::move(made.error()));
}

// Collects the methods that lie beyond `owner` in the instance's mro and hangs them on the frame
// as its `super`. Having no registry, no known type or no methods left is no error: the frame's
// super_proxy is left as it was.
HostResult<void> install_super_proxy(VM& vm, Value instance, std::optional<std::string_view> owner, Frame& frame) {
  StructRegistry* reg = vm.struct_registry.get();
  if (!reg) return {};
  std::optional<std::uint32_t> handle;
  const auto id = instance_type_id(vm, instance, &handle);
  if (!id) return {};
  const std::vector<std::string> mro = reg->type(*id)->mro;
  // With mro C, B, A and no owner the search starts at 1, past the instance's own type. Owner B
  // moves it to 2, so only A's methods remain; owner A gives 3, the size, and there is nothing to
  // install.
  std::size_t start = 1;
  if (owner) {
    auto at = std::find(mro.begin(), mro.end(), *owner);
    if (at != mro.end()) start = static_cast<std::size_t>(at - mro.begin()) + 1;
  }
  if (start >= mro.size()) return {};
  SuperProxyState state;
  for (std::size_t i = start; i < mro.size(); ++i) {
    auto base = reg->find_type_by_name(mro[i]);
    if (!base) continue;
    for (const auto& [m, fn] : reg->type(*base)->methods.entries()) {
      // The nearest type wins, so a method already found hides the ones further along. The map's
      // functions are borrowed from the type, hence the extra reference for the state.
      if (state.methods.find(m)) continue;
      Py_INCREF(fn);
      state.methods.insert(m, fn);
      // A type holds its bases' methods as their own functions: the owner is
      // the furthest type that still holds this one, the type that wrote it,
      // so that its own `super` goes on past it.
      std::size_t supplier = i;
      for (std::size_t j = i + 1; j < mro.size(); ++j) {
        auto later = reg->find_type_by_name(mro[j]);
        if (later && reg->type(*later)->methods.find(m) == fn) supplier = j;
      }
      state.owners[m] = mro[supplier];
    }
  }
  if (state.methods.size() == 0) return {};
  state.handle = handle;
  state.registry_id = handle ? vm.struct_registry_id : 0;
  state.instance = value_to_py(instance);
  if (!state.instance) return unexpected(vm_error_from_pending_pyerr());
  PyObject* proxy = make_super_proxy(std::move(state));
  if (!proxy) return unexpected(runtime_error_from_pyerr());
  // The old proxy is dropped only once the new one exists, so a failure above leaves the frame
  // with what it had.
  Py_XDECREF(frame.super_proxy);
  frame.super_proxy = proxy;
  frame.hot_caller = false;
  return {};
}

}  // namespace brisel::kiln::vm
