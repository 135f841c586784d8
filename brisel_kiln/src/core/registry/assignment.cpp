// SET_LOCALS: the pattern walk, the bindings into the scope and the
// globals, and the let-rec binding of lambdas.
#include <optional>
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/core/registry/bindings.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/package_errors.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::core::registry {
namespace assignment_detail {

// A str attribute of a target (a new reference), or null with the error set.
PyObject* text_attr(PyObject* obj, PyObject* attr) {
  Owned value(PyObject_GetAttr(obj, attr));
  if (!value) return nullptr;
  if (!bind::to_str(value.get(), nullptr)) return nullptr;
  return value.release();
}

bool append(BindingList& out, PyObject* name, PyObject* value) {
  if (!name) return false;
  out.push_back(Binding{Owned(name), Owned(Py_NewRef(value))});
  return true;
}

struct Star {
  Py_ssize_t index;
  Owned name;
};

// The first element that is a two-element tuple of texts with the mark "*":
// (name, "*"), or ("*", name) as the front end writes a starred item. No
// name is "*", so the two forms cannot be confused.
std::optional<Star> find_star_target(PyObject* pattern) {
  Py_ssize_t n = PyTuple_GET_SIZE(pattern);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyTuple_GET_ITEM(pattern, i);
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 2) continue;
    PyObject* first = PyTuple_GET_ITEM(e, 0);
    PyObject* second = PyTuple_GET_ITEM(e, 1);
    if (!PyUnicode_Check(first) || !PyUnicode_Check(second)) continue;
    if (PyUnicode_EqualToUTF8(second, "*")) return Star{i, Owned(Py_NewRef(first))};
    if (PyUnicode_EqualToUTF8(first, "*")) return Star{i, Owned(Py_NewRef(second))};
  }
  return std::nullopt;
}

bool collect_sequence(PyObject* pattern, PyObject* value, BindingList& out) {
  Owned items;
  if (PyTuple_CheckExact(value)) {
    // Its items as its iterator gives them, without the copy.
    items = Owned(PySequence_List(value));
  } else {
    Owned it(PyObject_GetIter(value));
    if (!it) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
      std::string text = "Cannot unpack non-iterable ";
      text += type_name_view(value);
      return raise_package_error("BriselTypeError", text);
    }
    items = Owned(PySequence_List(it.get()));
  }
  if (!items) return false;
  Py_ssize_t m = PyList_GET_SIZE(items.get());
  Py_ssize_t n = PyTuple_GET_SIZE(pattern);
  auto star = find_star_target(pattern);
  if (!star) {
    if (m != n) {
      return raise_package_error("BriselRuntimeError", "Cannot unpack " + std::to_string(m) + " values into " +
                                                           std::to_string(n) + " variables");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!collect_bindings(PyTuple_GET_ITEM(pattern, i), PyList_GET_ITEM(items.get(), i), out)) return false;
    }
    return true;
  }
  if (m < n - 1) {
    return raise_package_error("BriselRuntimeError", "Not enough values to unpack: expected at least " +
                                                         std::to_string(n - 1) + ", got " + std::to_string(m));
  }
  Py_ssize_t s = star->index;
  Py_ssize_t after = n - 1 - s;
  for (Py_ssize_t i = 0; i < s; ++i) {
    if (!collect_bindings(PyTuple_GET_ITEM(pattern, i), PyList_GET_ITEM(items.get(), i), out)) return false;
  }
  Owned middle(PyList_GetSlice(items.get(), s, m - after));
  if (!middle) return false;
  out.push_back(Binding{std::move(star->name), std::move(middle)});
  for (Py_ssize_t k = 0; k < after; ++k) {
    if (!collect_bindings(PyTuple_GET_ITEM(pattern, s + 1 + k), PyList_GET_ITEM(items.get(), m - after + k), out)) {
      return false;
    }
  }
  return true;
}

// The name of a single-name target: a Ref, an Lvalue, or a one-element
// tuple of one of them. Null without an error for any other target.
PyObject* single_target_name(PyObject* target) {
  std::string_view kind = type_name_view(target);
  if (kind == "Ref") return text_attr(target, names()->ident);
  if (kind == "Lvalue") return text_attr(target, names()->value);
  if (PyTuple_Check(target) && PyTuple_GET_SIZE(target) == 1 && !PyTuple_Check(PyTuple_GET_ITEM(target, 0))) {
    return single_target_name(PyTuple_GET_ITEM(target, 0));
  }
  return nullptr;
}

// Stores `lambda` under `name` in the closure dict of `holder`.
bool store_in_closure(const LambdaAccess& access, PyObject* holder, PyObject* name, PyObject* lambda) {
  Owned closure(access.closure_scope(holder));
  if (!closure) return false;
  if (!bind::expect_dict(closure.get(), "closure_scope")) return false;
  return PyDict_SetItem(closure.get(), name, lambda) == 0;
}

// A lambda assigned to one name sees itself under that name, and every
// lambda bound before it in the same frame by such an assignment sees it.
bool bind_letrec_lambda(const Registry& r, PyObject* target, PyObject* value_node, PyObject* value,
                        PyObject* locals) {
  bool recorded = false;
  if (Py_IS_TYPE(value_node, ir::type_object_Op())) {
    // Most assigned values are no lambdas: their record says so at once.
    if (auto record = ir::borrow_op_record(value_node)) {
      if (record->ident != r.opcodes[OpName::OP_LAMBDA]) return true;
      recorded = true;
    }
  }
  if (!recorded) {
    if (type_name_view(value_node) != "Op") return true;
    Owned ident_obj(PyObject_GetAttr(value_node, names()->ident));
    if (!ident_obj) return false;
    auto ident = bind::to_u32(ident_obj.get(), nullptr);
    if (!ident) return false;
    if (static_cast<std::int64_t>(*ident) != r.opcodes[OpName::OP_LAMBDA]) return true;
  }
  Owned name(single_target_name(target));
  if (!name) return !PyErr_Occurred();
  const LambdaAccess& access = lambda_access();
  if (!access.is_lambda(value)) return true;

  // A Scope of exactly that class answers without its method calls.
  const bool native = Py_IS_TYPE(locals, type_object_Scope());
  std::optional<std::uint64_t> token;
  Owned frame_names;
  if (native) {
    auto scope = bind::borrow<ScopeCore>(locals);
    if (!scope) return false;
    token = scope->current_frame_token();
    frame_names = Owned(bind::text_list(scope->current_frame_names()));
  } else {
    Owned token_obj(PyObject_CallMethodNoArgs(locals, names()->current_frame_token));
    if (!token_obj) return false;
    token = bind::to_u64(token_obj.get(), nullptr);
    if (!token) return false;
    frame_names = Owned(PyObject_CallMethodNoArgs(locals, names()->current_frame_names));
  }
  if (!frame_names) return false;
  if (!bind::expect_list(frame_names.get(), nullptr)) return false;
  Owned snapshot(PySequence_Tuple(frame_names.get()));
  if (!snapshot) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i) {
    if (!bind::to_str(PyTuple_GET_ITEM(snapshot.get(), i), nullptr)) return false;
  }

  if (!access.set_frame_token(value, *token)) return false;
  if (!store_in_closure(access, value, name.get(), value)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i) {
    PyObject* other_name = PyTuple_GET_ITEM(snapshot.get(), i);
    int same = PyUnicode_Compare(other_name, name.get());
    if (same == -1 && PyErr_Occurred()) return false;
    if (same == 0) continue;
    Owned other;
    if (native) {
      auto text = bind::to_str(other_name, nullptr);
      if (!text) return false;
      auto scope = bind::borrow<ScopeCore>(locals);
      if (!scope) return false;
      PyObject* v = scope->get(*text);
      other = Owned(Py_NewRef(v ? v : Py_None));
    } else {
      other = Owned(PyObject_CallMethodOneArg(locals, names()->get, other_name));
    }
    if (!other) return false;
    if (other.get() == Py_None || !access.is_lambda(other.get())) continue;
    auto other_token = access.frame_token(other.get());
    if (!other_token) return false;
    if (*other_token != *token) continue;
    if (!store_in_closure(access, other.get(), name.get(), value)) return false;
  }
  return true;
}

// ---- the Lambda's fields ------------------------------------------------------

constexpr LambdaAccess kNativeAccess = {function::is_lambda, function::lambda_frame_token,
                                        function::set_lambda_frame_token, function::lambda_closure_scope};

}  // namespace assignment_detail

const LambdaAccess& lambda_access() { return assignment_detail::kNativeAccess; }

bool collect_bindings(PyObject* target, PyObject* value, BindingList& out) {
  using namespace assignment_detail;
  // The exact class's name is read from its record, as its getter would.
  if (Py_IS_TYPE(target, ir::type_object_Ref())) {
    if (auto ref = ir::borrow_ref_name(target)) {
      return append(out,
                    PyUnicode_FromStringAndSize(ref.name().data(), static_cast<Py_ssize_t>(ref.name().size())),
                    value);
    }
  }
  std::string_view kind = type_name_view(target);
  if (kind == "Ref") return append(out, text_attr(target, names()->ident), value);
  if (kind == "Lvalue") return append(out, text_attr(target, names()->value), value);
  if (PyTuple_Check(target)) {
    if (!enter_nested(" while unpacking a target")) return false;
    bool done = PyTuple_GET_SIZE(target) == 1 ? collect_bindings(PyTuple_GET_ITEM(target, 0), value, out)
                                              : collect_sequence(target, value, out);
    Py_LeaveRecursiveCall();
    return done;
  }
  if (PyUnicode_Check(target)) return append(out, Py_NewRef(target), value);
  std::string kind_text(type_name_view(target));
  PyErr_Format(PyExc_TypeError, "Cannot unpack pattern of type %s", kind_text.c_str());
  return false;
}

PyObject* set_locals_impl(const Registry& r, PyObject* args) {
  using namespace assignment_detail;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 2) {
    PyErr_SetString(PyExc_TypeError, "set_locals requires at least 2 arguments: names, value");
    return nullptr;
  }
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  PyObject* value_node = PyTuple_GET_ITEM(args, 1);
  bool single_unpack = n >= 3 && PyTuple_GET_ITEM(args, 2) == Py_True;

  PyObject* value = exec_stmt(r, value_node);
  if (!value) return nullptr;
  return bind_assignment(r, target, value_node, value, single_unpack);
}

PyObject* bind_assignment(const Registry& r, PyObject* target, PyObject* value_node, PyObject* evaluated,
                          bool single_unpack) {
  using namespace assignment_detail;
  Owned value(evaluated);
  if (single_unpack && PyTuple_Check(target) && PyTuple_GET_SIZE(target) == 1) {
    PyObject* only = PyTuple_GET_ITEM(target, 0);
    if (!(PyTuple_Check(only) && PyTuple_GET_SIZE(only) >= 2)) {
      // A value that is not a one-item iterable is bound whole.
      Owned items(PySequence_List(value.get()));
      if (!items) {
        PyErr_Clear();
      } else if (PyList_GET_SIZE(items.get()) == 1) {
        value = Owned(Py_NewRef(PyList_GET_ITEM(items.get(), 0)));
      }
    }
  }

  const Names& nm = *names();
  Owned locals(locals_of(r));
  if (!locals) return nullptr;
  Owned globals(read_globals(r));
  if (!globals) return nullptr;
  // A Scope of exactly that class is used without its method calls.
  const bool native = Py_IS_TYPE(locals.get(), type_object_Scope());
  std::optional<std::uint64_t> depth;
  if (native) {
    auto scope = bind::borrow<ScopeCore>(locals.get());
    if (!scope) return nullptr;
    depth = scope->depth();
  } else {
    Owned depth_obj(PyObject_CallMethodNoArgs(locals.get(), nm.depth));
    if (!depth_obj) return nullptr;
    depth = bind::to_u64(depth_obj.get(), nullptr);
    if (!depth) return nullptr;
  }

  auto bind_one = [&](PyObject* name, PyObject* item) {
    if (native) {
      auto text = bind::to_str(name, "name");
      if (!text) return false;
      ScopeDrops drops;  // released after the borrow
      auto scope = bind::borrow_mut<ScopeCore>(locals.get());
      if (!scope) return false;
      scope->assign(*text, item, drops);
    } else {
      Owned done(PyObject_CallMethodObjArgs(locals.get(), nm._set, name, item, nullptr));
      if (!done) return false;
    }
    // At module level every name is a global; in a function only a name
    // that already is one is written through.
    int write = 1;
    if (*depth != 1) {
      write = PyDict_CheckExact(globals.get()) ? PyDict_Contains(globals.get(), name)
                                               : PySequence_Contains(globals.get(), name);
    }
    if (write < 0) return false;
    return !write || PyObject_SetItem(globals.get(), name, item) == 0;
  };
  // A lone Ref, or a one-item tuple of one (most assignments), binds as
  // collect_bindings would bind it, without the list.
  PyObject* lone = PyTuple_CheckExact(target) && PyTuple_GET_SIZE(target) == 1 ? PyTuple_GET_ITEM(target, 0) : target;
  if (Py_IS_TYPE(lone, ir::type_object_Ref())) {
    // The exact class's name is read from its record, as its getter would.
    Owned name;
    if (auto ref = ir::borrow_ref_name(lone)) {
      name = Owned(PyUnicode_FromStringAndSize(ref.name().data(), static_cast<Py_ssize_t>(ref.name().size())));
    } else {
      name = Owned(text_attr(lone, nm.ident));
    }
    if (!name || !bind_one(name.get(), value.get())) return nullptr;
  } else {
    BindingList bindings;
    if (!collect_bindings(target, value.get(), bindings)) return nullptr;
    for (Binding& b : bindings) {
      if (!bind_one(b.name.get(), b.value.get())) return nullptr;
    }
  }
  if (!bind_letrec_lambda(r, target, value_node, value.get(), locals.get())) return nullptr;
  return value.release();
}

}  // namespace brisel::kiln::core::registry
