// The containers of calls and attribute chains: `TailCall`, `Params`,
// `Call`, `Member`, `CallMember` and `SetAttrTarget`. They hold Python
// objects as given and run no logic of their own.
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace call_nodes_detail {

constexpr char kStartName[] = "start_byte";
constexpr char kEndName[] = "end_byte";

// Looks `key` up with the dict's own lookup; a missing key is a KeyError.
PyObject* call_state_item(PyObject* state, const char* key) {
  PyObject* value = nullptr;
  int found = PyDict_GetItemStringRef(state, key, &value);
  if (found == 0) PyErr_Format(PyExc_KeyError, "'%s'", key);
  return found > 0 ? value : nullptr;
}

// `args` of Params and Call: None or absent gives (), a tuple is kept, any
// other object becomes the single item of a new tuple.
Field params_args(PyObject* arg) {
  if (!arg || arg == Py_None) return Field::take(PyTuple_New(0));
  if (PyTuple_Check(arg)) return Field::of(arg);
  return Field::take(PyTuple_Pack(1, arg));
}

// `kwargs` of Params and Call: None or absent gives a new dict.
Field params_kwargs(PyObject* arg) {
  if (!arg || arg == Py_None) return Field::take(PyDict_New());
  return Field::of(arg);
}

// Takes the exclusive borrow, checks that `state` is a dict and reads the
// listed keys into `out` (new references). False with the error set; the
// borrow is then given back.
template <class S, std::size_t N>
bool read_state(bind::Exclusive<S>& s, PyObject* state, const char* const (&keys)[N], PyObject* (&out)[N]) {
  if (!PyDict_Check(state)) {
    s.reset();
    bind::raise_type_mismatch(state, "PyDict", "state");
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = call_state_item(state, keys[i]);
    if (!out[i]) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(out[j]);
      s.reset();
      return false;
    }
  }
  return true;
}

// ---- TailCall -------------------------------------------------------------

struct TailCallState {
  Field func;
  Field args;
  Field kwargs;
};

extern const bind::ClassSpec tail_call_spec;
bind::TypeCell tail_call_cell;

const bind::Signature tail_call_new_sig("TailCall.__new__", "(func=None, args=None, kwargs=None)");

PyObject* tail_call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(tail_call_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, tail_call_spec,
                            TailCallState{Field::of(a.get(0, Py_None)), Field::of(a.get(1, Py_None)),
                                          Field::of(a.get(2, Py_None))});
}

PyObject* tail_call_repr(PyObject* self) {
  auto s = bind::borrow<TailCallState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<TailCall %R>", s->func.get());
}

PyObject* tail_call_getstate(PyObject* self, PyObject*) {
  auto s = bind::borrow<TailCallState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("{s:O,s:O,s:O}", "func", s->func.get(), "args", s->args.get(), "kwargs", s->kwargs.get());
}

const bind::Signature tail_call_setstate_sig("TailCall.__setstate__", "(state)");

PyObject* tail_call_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(tail_call_setstate_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<TailCallState>(self);
  if (!s) return nullptr;
  static const char* const keys[] = {"func", "args", "kwargs"};
  PyObject* v[3];
  if (!read_state(s, a[0], keys, v)) return nullptr;
  PyObject* old[3] = {s->func.replace(v[0]), s->args.replace(v[1]), s->kwargs.replace(v[2])};
  s.reset();
  for (PyObject* o : old) Py_DECREF(o);
  Py_RETURN_NONE;
}

const bind::ClassItem tail_call_items[] = {
    bind::method("__getstate__", tail_call_getstate),
    bind::method("__setstate__", tail_call_setstate, tail_call_setstate_sig),
    bind::getter("func", get_field<TailCallState, &TailCallState::func>, "The function to call."),
    bind::getter("args", get_field<TailCallState, &TailCallState::args>, "Positional arguments."),
    bind::getter("kwargs", get_field<TailCallState, &TailCallState::kwargs>, "Keyword arguments."),
    bind::slot(Py_tp_new, tail_call_new),
    bind::slot(Py_tp_repr, tail_call_repr),
};

const bind::ClassSpec tail_call_spec = {
    .name = "TailCall",
    .module = "brisel._kiln",
    .constructor = &tail_call_new_sig,
    .doc = "Signal value to trigger a tail-call jump.",
    .layout = bind::layout_of<TailCallState>(),
    .declared_items = tail_call_items,
};

// ---- Params ---------------------------------------------------------------

struct ParamsState {
  Field args;
  Field kwargs;
};

extern const bind::ClassSpec params_spec;
bind::TypeCell params_cell;

const bind::Signature params_new_sig("Params.__new__", "(args=None, kwargs=None)");

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(params_new_sig, args, kwargs, a)) return nullptr;
  ParamsState state{params_args(a[0]), params_kwargs(a[1])};
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return bind::new_instance(type, params_spec, std::move(state));
}

// A new Params of () and {}.
PyObject* empty_params() {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Params, "Params");
  if (!tp) return nullptr;
  ParamsState state{params_args(nullptr), params_kwargs(nullptr)};
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return bind::new_instance(tp, params_spec, std::move(state));
}

PyObject* params_repr(PyObject* self) {
  auto s = bind::borrow<ParamsState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<Params %R %R>", s->args.get(), s->kwargs.get());
}

PyObject* params_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<ParamsState>(self);
  if (!s) return nullptr;
  return PyTuple_Pack(2, s->args.get(), s->kwargs.get());
}

PyObject* params_getstate(PyObject* self, PyObject*) {
  auto s = bind::borrow<ParamsState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("{s:O,s:O}", "args", s->args.get(), "kwargs", s->kwargs.get());
}

const bind::Signature params_setstate_sig("Params.__setstate__", "(state)");

PyObject* params_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(params_setstate_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow_mut<ParamsState>(self);
  if (!s) return nullptr;
  static const char* const keys[] = {"args", "kwargs"};
  PyObject* v[2];
  if (!read_state(s, a[0], keys, v)) return nullptr;
  // Stored as they are: a non-tuple `args` is not wrapped here.
  PyObject* old[2] = {s->args.replace(v[0]), s->kwargs.replace(v[1])};
  s.reset();
  for (PyObject* o : old) Py_DECREF(o);
  Py_RETURN_NONE;
}

const bind::ClassItem params_items[] = {
    bind::method("__getstate__", params_getstate),
    bind::method("__setstate__", params_setstate, params_setstate_sig),
    bind::method("__getnewargs__", params_getnewargs),
    bind::getter("args", get_field<ParamsState, &ParamsState::args>, "Positional arguments."),
    bind::setter("args", set_field<ParamsState, &ParamsState::args>),
    bind::getter("kwargs", get_field<ParamsState, &ParamsState::kwargs>, "Keyword arguments."),
    bind::setter("kwargs", set_field<ParamsState, &ParamsState::kwargs>),
    bind::slot(Py_tp_new, params_new),
    bind::slot(Py_tp_repr, params_repr),
};

const bind::ClassSpec params_spec = {
    .name = "Params",
    .module = "brisel._kiln",
    .constructor = &params_new_sig,
    .doc = "Parameter container for function/method calls.",
    .layout = bind::layout_of<ParamsState>(),
    .declared_items = params_items,
};

// ---- Call -----------------------------------------------------------------

struct CallState {
  Field func;
  Field args;
  Field kwargs;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

extern const bind::ClassSpec call_spec;
bind::TypeCell call_cell;

const bind::Signature call_new_sig("Call.__new__", "(func, args=None, kwargs=None)");

PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(call_new_sig, args, kwargs, a)) return nullptr;
  CallState state{Field::of(a[0]), params_args(a[1]), params_kwargs(a[2])};
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return bind::new_instance(type, call_spec, std::move(state));
}

PyObject* call_repr(PyObject* self) {
  auto s = bind::borrow<CallState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<Call %R %R %R>", s->func.get(), s->args.get(), s->kwargs.get());
}

PyObject* call_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<CallState>(self);
  if (!s) return nullptr;
  return PyTuple_Pack(3, s->func.get(), s->args.get(), s->kwargs.get());
}

const bind::ClassItem call_items[] = {
    bind::method("__getnewargs__", call_getnewargs),
    bind::getter("func", get_field<CallState, &CallState::func>, "The called expression."),
    bind::setter("func", set_field<CallState, &CallState::func>),
    bind::getter("args", get_field<CallState, &CallState::args>, "Positional arguments."),
    bind::setter("args", set_field<CallState, &CallState::args>),
    bind::getter("kwargs", get_field<CallState, &CallState::kwargs>, "Keyword arguments."),
    bind::setter("kwargs", set_field<CallState, &CallState::kwargs>),
    bind::getter("start_byte", get_i64<CallState, &CallState::start_byte>, "Source start position (-1 if unavailable)."),
    bind::setter("start_byte", set_i64<CallState, &CallState::start_byte, kStartName>),
    bind::getter("end_byte", get_i64<CallState, &CallState::end_byte>, "Source end position (-1 if unavailable)."),
    bind::setter("end_byte", set_i64<CallState, &CallState::end_byte, kEndName>),
    bind::slot(Py_tp_new, call_new),
    bind::slot(Py_tp_repr, call_repr),
};

const bind::ClassSpec call_spec = {
    .name = "Call",
    .module = "brisel._kiln",
    .constructor = &call_new_sig,
    .doc = "Function call: func(args, kwargs)",
    .layout = bind::layout_of<CallState>(),
    .declared_items = call_items,
};

// ---- Member and CallMember ------------------------------------------------

struct MemberState {
  Field ident;
};

// Laid out with Member's state first, so that Member's `ident` property
// reads CallMember instances too; both share the one borrow flag.
struct CallMemberState {
  MemberState member;
  Field params;
};

extern const bind::ClassSpec member_spec;
extern const bind::ClassSpec call_member_spec;
bind::TypeCell member_cell;
bind::TypeCell call_member_cell;

const bind::Signature member_new_sig("Member.__new__", "(ident)");

PyObject* member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(member_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, member_spec, MemberState{Field::of(a[0])});
}

PyObject* member_get_ident(PyObject* self) {
  auto s = bind::borrow<MemberState>(self);
  return s ? s->ident.new_ref() : nullptr;
}
int member_set_ident(PyObject* self, PyObject* value) { return set_field<MemberState, &MemberState::ident>(self, value); }

PyObject* member_repr(PyObject* self) {
  auto s = bind::borrow<MemberState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<Member %R>", s->ident.get());
}

PyObject* member_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<MemberState>(self);
  if (!s) return nullptr;
  return PyTuple_Pack(1, s->ident.get());
}

const bind::ClassItem member_items[] = {
    bind::method("__getnewargs__", member_getnewargs),
    bind::getter("ident", member_get_ident, "The attribute name."),
    bind::setter("ident", member_set_ident),
    bind::slot(Py_tp_new, member_new),
    bind::slot(Py_tp_repr, member_repr),
};

const bind::ClassSpec member_spec = {
    .name = "Member",
    .module = "brisel._kiln",
    .constructor = &member_new_sig,
    .doc = "Attribute access member: .attr",
    .subclassable = true,
    .layout = bind::layout_of<MemberState>(),
    .declared_items = member_items,
};

const bind::Signature call_member_new_sig("CallMember.__new__", "(ident, params=None)");

PyObject* call_member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(call_member_new_sig, args, kwargs, a)) return nullptr;
  PyObject* params = a.get(1, Py_None);
  if (params == Py_None) {
    params = empty_params();
    if (!params) return nullptr;
  } else {
    if (!bind::instance_of(params, type_object_Params, "Params", "params")) return nullptr;
    Py_INCREF(params);
  }
  return bind::new_instance(type, call_member_spec,
                            CallMemberState{MemberState{Field::of(a[0])}, Field::take(params)});
}

PyObject* call_member_get_params(PyObject* self) {
  auto s = bind::borrow<CallMemberState>(self);
  return s ? s->params.new_ref() : nullptr;
}

int call_member_set_params(PyObject* self, PyObject* value) {
  if (!bind::instance_of(value, type_object_Params, "Params", "params")) return -1;
  return set_field<CallMemberState, &CallMemberState::params>(self, value);
}

PyObject* call_member_repr(PyObject* self) {
  auto s = bind::borrow<CallMemberState>(self);
  if (!s) return nullptr;
  auto p = bind::borrow<ParamsState>(s->params.get());
  if (!p) {
    // A Params being rewritten under our feet is not this object's error.
    PyErr_Clear();
    return bind::panic_borrow_error(bind::BorrowError::MutablyBorrowed);
  }
  return PyUnicode_FromFormat("<CallMember %R %R %R>", s->member.ident.get(), p->args.get(), p->kwargs.get());
}

PyObject* call_member_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<CallMemberState>(self);
  if (!s) return nullptr;
  return PyTuple_Pack(2, s->member.ident.get(), s->params.get());
}

const bind::ClassItem call_member_items[] = {
    bind::method("__getnewargs__", call_member_getnewargs),
    bind::getter("params", call_member_get_params, "The call's arguments (a Params)."),
    bind::setter("params", call_member_set_params),
    bind::slot(Py_tp_new, call_member_new),
    bind::slot(Py_tp_repr, call_member_repr),
};

const bind::ClassSpec call_member_spec = {
    .name = "CallMember",
    .module = "brisel._kiln",
    .constructor = &call_member_new_sig,
    .doc = "Method call member: .method(args)",
    .base = type_object_Member,
    .base_name = "Member",
    .layout = bind::layout_of<CallMemberState>(),
    .declared_items = call_member_items,
};

// ---- SetAttrTarget --------------------------------------------------------

struct SetAttrTargetState {
  Field base;
  Field members;
};

extern const bind::ClassSpec set_attr_target_spec;
bind::TypeCell set_attr_target_cell;

const bind::Signature set_attr_target_new_sig("SetAttrTarget.__new__", "(base, members)");

PyObject* set_attr_target_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(set_attr_target_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, set_attr_target_spec, SetAttrTargetState{Field::of(a[0]), Field::of(a[1])});
}

PyObject* set_attr_target_repr(PyObject* self) {
  auto s = bind::borrow<SetAttrTargetState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<SetAttrTarget %R %R>", s->base.get(), s->members.get());
}

PyObject* set_attr_target_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<SetAttrTargetState>(self);
  if (!s) return nullptr;
  return PyTuple_Pack(2, s->base.get(), s->members.get());
}

const bind::ClassItem set_attr_target_items[] = {
    bind::method("__getnewargs__", set_attr_target_getnewargs),
    bind::getter("base", get_field<SetAttrTargetState, &SetAttrTargetState::base>, "The object assigned to."),
    bind::setter("base", set_field<SetAttrTargetState, &SetAttrTargetState::base>),
    bind::getter("members", get_field<SetAttrTargetState, &SetAttrTargetState::members>,
                 "The attribute chain (Member and CallMember nodes)."),
    bind::setter("members", set_field<SetAttrTargetState, &SetAttrTargetState::members>),
    bind::slot(Py_tp_new, set_attr_target_new),
    bind::slot(Py_tp_repr, set_attr_target_repr),
};

const bind::ClassSpec set_attr_target_spec = {
    .name = "SetAttrTarget",
    .module = "brisel._kiln",
    .constructor = &set_attr_target_new_sig,
    .doc = "Target for attribute assignment: obj.attr = value",
    .layout = bind::layout_of<SetAttrTargetState>(),
    .declared_items = set_attr_target_items,
};

}  // namespace call_nodes_detail

PyTypeObject* type_object_TailCall() {
  return bind::get_type_object(call_nodes_detail::tail_call_cell, call_nodes_detail::tail_call_spec);
}
PyTypeObject* type_object_Params() {
  return bind::get_type_object(call_nodes_detail::params_cell, call_nodes_detail::params_spec);
}
PyTypeObject* type_object_Call() {
  return bind::get_type_object(call_nodes_detail::call_cell, call_nodes_detail::call_spec);
}
PyTypeObject* type_object_Member() {
  return bind::get_type_object(call_nodes_detail::member_cell, call_nodes_detail::member_spec);
}
PyTypeObject* type_object_CallMember() {
  return bind::get_type_object(call_nodes_detail::call_member_cell, call_nodes_detail::call_member_spec);
}
PyTypeObject* type_object_SetAttrTarget() {
  return bind::get_type_object(call_nodes_detail::set_attr_target_cell, call_nodes_detail::set_attr_target_spec);
}

int register_ir_nodes(PyObject* module) {
  struct Entry {
    const char* name;
    PyTypeObject* (*getter)();
  };
  static constexpr Entry entries[] = {
      {"Params", type_object_Params}, {"Lvalue", type_object_Lvalue}, {"Identifier", type_object_Identifier},
      {"Member", type_object_Member}, {"CallMember", type_object_CallMember}, {"Call", type_object_Call},
      {"SetAttrTarget", type_object_SetAttrTarget},
  };
  for (const Entry& e : entries) {
    if (bind::add_class(module, e.name, e.getter) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::ir
