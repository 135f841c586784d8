// The CALL operation: callee and arguments, the context a callee asks for,
// tail calls as TailCall values, the `super` object of struct methods, the
// call itself and the `init` of a struct type's new instance; and
// CHECK_RETURN, a value against its declared type.
#include <string>
#include <vector>

#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/context/context_base.h"
#include "brisel_kiln/src/core/function/call_path.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/operands.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/structs/py_type_checks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/structs/super_proxy.h"

namespace brisel::kiln::core::registry {
namespace calls_detail {

bool is_bound_method(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(vm::type_object_BoundBriselMethod, "BoundBriselMethod");
  return type && PyObject_TypeCheck(obj, type);
}

// The attribute's truth; a missing attribute or a failing test is false.
bool flag_attr(PyObject* obj, PyObject* name) {
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttr(obj, name, &raw) <= 0) {
    PyErr_Clear();
    return false;
  }
  Owned value(raw);
  return truthy_or_false(value.get());
}

// What a struct instance's type offers `super` and `init`, copied under the
// type's borrow.
struct TypeFacts {
  std::vector<std::string> mro;
  bool has_bases = false;
  Owned init;
};

// The facts of a BriselStruct's type; none (no error) for anything else.
std::optional<TypeFacts> instance_type_facts(PyObject* instance) {
  if (!vm::is_struct_object(instance)) return std::nullopt;
  Owned type;
  {
    auto s = bind::borrow<vm::StructObjectState>(instance);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!s->struct_type) return std::nullopt;
    type = Owned(Py_NewRef(s->struct_type));
  }
  if (!vm::is_struct_type(type.get())) return std::nullopt;
  auto t = bind::borrow<vm::StructTypeState>(type.get());
  if (!t) {
    PyErr_Clear();
    return std::nullopt;
  }
  TypeFacts facts;
  facts.mro = t->mro;
  facts.has_bases = !t->extends.empty();
  if (t->init) facts.init = Owned(Py_NewRef(t->init));
  return facts;
}

// The methods of the struct types named from `from` on: the first
// definition of a name along the order wins, with the type that supplied
// it. False with the error of a globals lookup.
bool collect_super_methods(const Registry& r, const std::vector<std::string>& order, std::size_t from,
                           vm::SuperProxyState& out) {
  Owned globals(PyObject_GetAttr(r.ctx, names()->globals));
  if (!globals) return false;
  for (std::size_t i = from; i < order.size(); ++i) {
    Owned key(PyUnicode_FromStringAndSize(order[i].data(), static_cast<Py_ssize_t>(order[i].size())));
    if (!key) return false;
    Owned type(PyObject_CallMethodObjArgs(globals.get(), names()->get, key.get(), Py_None, nullptr));
    if (!type) return false;
    if (type.get() == Py_None || !vm::is_struct_type(type.get())) continue;
    auto t = bind::borrow<vm::StructTypeState>(type.get());
    if (!t) return false;
    for (const auto& [name, fn] : t->methods.entries()) {
      if (out.methods.find(name)) continue;
      out.methods.insert(name, Py_NewRef(fn));
      out.owners[name] = order[i];
    }
  }
  return true;
}

// The position in `order` of the last struct type whose methods hold `func`
// itself (an inherited method is the same object in every type below the
// one that wrote it); none without an error when no type does.
std::optional<std::size_t> method_writer(const Registry& r, const std::vector<std::string>& order, PyObject* func) {
  Owned globals(PyObject_GetAttr(r.ctx, names()->globals));
  if (!globals) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Owned key(PyUnicode_FromStringAndSize(order[i].data(), static_cast<Py_ssize_t>(order[i].size())));
    if (!key) return std::nullopt;
    Owned type(PyObject_CallMethodObjArgs(globals.get(), names()->get, key.get(), Py_None, nullptr));
    if (!type) return std::nullopt;
    if (type.get() == Py_None || !vm::is_struct_type(type.get())) continue;
    auto t = bind::borrow<vm::StructTypeState>(type.get());
    if (!t) return std::nullopt;
    for (const auto& entry : t->methods.entries()) {
      if (entry.second == func) found = i;
    }
  }
  return found;
}

// A SuperProxy over the collected methods; an empty result (no error) when
// none were collected.
PyObject* proxy_of(PyObject* instance, vm::SuperProxyState&& state) {
  if (state.methods.size() == 0) return nullptr;
  state.instance = Py_NewRef(instance);
  return vm::make_super_proxy(std::move(state));
}

bool set_pending_super(const Registry& r, PyObject* value) {
  return PyObject_SetAttr(r.ctx, names()->_pending_super, value) == 0;
}

// Puts None back, keeping whatever error is pending.
void reset_pending_super(const Registry& r) {
  PyObject* exc = PyErr_GetRaisedException();
  if (PyObject_SetAttr(r.ctx, names()->_pending_super, Py_None) < 0) PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// The context's tail-call switch: its field when its class keeps
// ContextBase's getter, else the attribute's truth (false when missing).
bool tco_enabled(const Registry& r) {
  if (!r.native_tco) return flag_attr(r.ctx, names()->tco_enabled);
  Owned value(context::context_tco_enabled(r.ctx));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return value.get() == Py_True;
}

}  // namespace calls_detail

using namespace calls_detail;

bool instance_has_bases(PyObject* instance) {
  if (!vm::is_struct_object(instance)) return false;
  Owned type;
  {
    auto s = bind::borrow<vm::StructObjectState>(instance);
    if (!s) {
      PyErr_Clear();
      return false;
    }
    if (!s->struct_type) return false;
    type = Owned(Py_NewRef(s->struct_type));
  }
  if (!vm::is_struct_type(type.get())) return false;
  auto t = bind::borrow<vm::StructTypeState>(type.get());
  if (!t) {
    PyErr_Clear();
    return false;
  }
  return !t->extends.empty();
}

PyObject* build_method_super(const Registry& r, PyObject* method, bool& made) {
  made = false;
  auto parts = vm::bound_method_parts(method);
  if (!parts) return nullptr;
  Owned func(parts->func);
  Owned instance(parts->instance);
  auto facts = instance_type_facts(instance.get());
  if (!facts || !facts->has_bases) return nullptr;
  const std::vector<std::string>& order = facts->mro;
  std::size_t start = 1;
  if (parts->origin.owner_name) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == *parts->origin.owner_name) {
        start = i + 1;
        break;
      }
    }
  } else {
    // An inherited method's `super` starts after the type that wrote it,
    // as in the VM: a D that inherits C's m runs C's m with C's super.
    auto writer = method_writer(r, order, func.get());
    if (!writer && PyErr_Occurred()) return nullptr;
    if (writer) start = *writer + 1;
  }
  if (start >= order.size()) return nullptr;
  vm::SuperProxyState state;
  if (!collect_super_methods(r, order, start, state)) return nullptr;
  PyObject* proxy = proxy_of(instance.get(), std::move(state));
  made = proxy != nullptr;
  return proxy;
}

PyObject* run_struct_init(const Registry& r, PyObject* instance) {
  auto facts = instance_type_facts(instance);
  if (!facts || !facts->init) return Py_NewRef(instance);
  bool pending = false;
  if (facts->has_bases && facts->mro.size() > 1) {
    vm::SuperProxyState state;
    if (!collect_super_methods(r, facts->mro, 1, state)) return nullptr;
    Owned proxy(proxy_of(instance, std::move(state)));
    if (!proxy && PyErr_Occurred()) return nullptr;
    if (proxy) {
      if (!set_pending_super(r, proxy.get())) return nullptr;
      pending = true;
    }
  }
  function::set_called_from_registry();
  Owned result(PyObject_CallOneArg(facts->init.get(), instance));
  // A failing init must not leave its super object for the next body.
  if (pending) reset_pending_super(r);
  if (!result) return nullptr;
  return Py_NewRef(instance);
}

PyObject* call_impl(const Registry& r, PyObject* args, PyObject* op) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    PyErr_SetString(PyExc_TypeError, "call requires at least 1 argument: func_expr");
    return nullptr;
  }
  Owned callee(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!callee) return nullptr;
  OwnedList values;
  values.reserve(static_cast<std::size_t>(n - 1));
  for (Py_ssize_t i = 1; i < n; ++i) {
    Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, i)));
    if (!value) return nullptr;
    values.push_back(std::move(value));
  }
  Owned keywords(PyDict_New());
  if (!keywords) return nullptr;
  // An Op of exactly the native class: its tail mark and keywords from its
  // record.
  std::optional<bool> recorded;
  Owned raw_kwargs;
  if (Py_IS_TYPE(op, ir::type_object_Op())) {
    if (auto record = ir::borrow_op_record(op)) {
      recorded = record->tail;
      raw_kwargs = Owned(Py_NewRef(record->kwargs));
    }
  }
  if (!raw_kwargs) raw_kwargs = Owned(PyObject_GetAttr(op, names()->kwargs));
  if (!raw_kwargs) return nullptr;
  // An empty dict of exactly that class has no items to evaluate.
  const bool no_keywords =
      raw_kwargs.get() == Py_None || (PyDict_CheckExact(raw_kwargs.get()) && PyDict_GET_SIZE(raw_kwargs.get()) == 0);
  if (!no_keywords) {
    Owned items(PyObject_CallMethodNoArgs(raw_kwargs.get(), names()->items));
    if (!items) return nullptr;
    Owned it(PyObject_GetIter(items.get()));
    if (!it) return nullptr;
    while (Owned item{PyIter_Next(it.get())}) {
      Owned key(PySequence_GetItem(item.get(), 0));
      if (!key) return nullptr;
      Owned node(PySequence_GetItem(item.get(), 1));
      if (!node) return nullptr;
      Owned value(exec_stmt(r, node.get()));
      if (!value || PyDict_SetItem(keywords.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }

  const bool tail = recorded ? *recorded : flag_attr(op, names()->tail);
  return call_with_values(r, callee.get(), values, keywords.get(), tail);
}

PyObject* call_with_values(const Registry& r, PyObject* callee_obj, OwnedList& values, PyObject* keywords_in,
                           bool tail_mark) {
  Owned callee(Py_NewRef(callee_obj));
  // Without keywords an executor function is called with none; anything
  // else gets the empty dict it always got.
  Owned keywords(keywords_in ? Py_NewRef(keywords_in) : nullptr);
  auto keyword_dict = [&keywords]() -> bool {
    if (!keywords) keywords = Owned(PyDict_New());
    return static_cast<bool>(keywords);
  };
  const bool pass_context = flag_attr(callee.get(), names()->pass_context);
  const Py_ssize_t offset = pass_context ? 1 : 0;
  Owned call_args(PyTuple_New(static_cast<Py_ssize_t>(values.size()) + offset));
  if (!call_args) return nullptr;
  if (pass_context) PyTuple_SET_ITEM(call_args.get(), 0, Py_NewRef(r.ctx));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyTuple_SET_ITEM(call_args.get(), static_cast<Py_ssize_t>(i) + offset, values[i].release());
  }

  const bool tail = tail_mark;
  const bool tco = tail && tco_enabled(r);
  // The trampoline calls what is not an executor function plainly, without
  // the `super` object and `init` this handler gives struct methods and
  // struct types, so those are called here even in tail position.
  PyObject* f = callee.get();
  if (tail && tco &&
      (function::is_lambda(f) || function::is_function(f) || (!is_bound_method(f) && !vm::is_struct_type(f)))) {
    // The class the trampoline tests results against.
    PyObject* tail_call = function::tail_call_class();
    if (!tail_call || !keyword_dict()) return nullptr;
    PyObject* parts[] = {callee.get(), call_args.get(), keywords.get()};
    return PyObject_Vectorcall(tail_call, parts, 3, nullptr);
  }

  bool pending = false;
  if (is_bound_method(callee.get())) {
    Owned proxy(build_method_super(r, callee.get(), pending));
    if (!proxy && PyErr_Occurred()) return nullptr;
    if (proxy && !set_pending_super(r, proxy.get())) return nullptr;
  }
  if (function::is_function(callee.get()) || function::is_lambda(callee.get()) || is_bound_method(callee.get())) {
    function::set_called_from_registry();
  }
  if (!keywords && !Py_IS_TYPE(callee.get(), function::type_object_Lambda()) &&
      !Py_IS_TYPE(callee.get(), function::type_object_Function()) && !keyword_dict()) {
    return nullptr;
  }
  Owned result(function::call_executor_function(callee.get(), call_args.get(), keywords.get()));
  // Also after a failure: a super object left behind would reach the next
  // body that runs.
  if (pending) reset_pending_super(r);
  if (!result) return nullptr;
  if (vm::is_struct_type(callee.get()) && vm::is_struct_object(result.get())) {
    return run_struct_init(r, result.get());
  }
  return result.release();
}

PyObject* check_return_impl(const Registry& r, PyObject* args) {
  Owned value(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!value) return nullptr;
  auto text = bind::to_str(PyTuple_GET_ITEM(args, 1), nullptr);
  if (!text) return nullptr;
  return vm::check_value_against(value.get(), brisel::vm::parse_type_spec(*text), r.ctx);
}

}  // namespace brisel::kiln::core::registry
