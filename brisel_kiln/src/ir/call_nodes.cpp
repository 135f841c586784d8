// The containers of calls and attribute chains: `TailCall`, `Params`,
// `Call`, `Member`, `CallMember` and `SetAttrTarget`. They hold Python
// objects as given; Params and Call normalise their arguments, CallMember
// requires a Params.
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace call_nodes_detail {

using bind::kNewArg;
using bind::kWritable;

// `args` of Params and Call: None or absent gives (), a tuple is kept, any
// other object becomes the single item of a new tuple.
Field params_args(PyObject* arg) {
  // A failed allocation yields a Field holding null, which the callers test for. The value 5
  // becomes (5,), and a list [1, 2] becomes ([1, 2],), one item and not two.
  if (!arg || arg == Py_None) return Field::take(PyTuple_New(0));
  if (PyTuple_Check(arg)) return Field::of(arg);
  return Field::take(PyTuple_Pack(1, arg));
}

// `kwargs` of Params and Call: None or absent gives a new dict.
Field params_kwargs(PyObject* arg) {
  if (!arg || arg == Py_None) return Field::take(PyDict_New());
  // Any other object is kept without a type check. It is the caller's own object, so a later
  // change to that dict shows in the node.
  return Field::of(arg);
}

// ---- TailCall -------------------------------------------------------------

struct TailCallState {
  Field func;
  Field args;
  Field kwargs;
};

// Record takes the spec as a template argument, so the spec must be declared first; extern lets a
// const object be declared without its initialiser, which follows after the field table.
extern const bind::RecordSpec tail_call_record;
using TailCallClass = bind::Record<TailCallState, tail_call_record>;

const bind::Signature tail_call_new_sig("TailCall.__new__", "(func=None, args=None, kwargs=None)");

// The spec names no make function, so the arguments do not pass through params_args or
// params_kwargs: here a missing args is not turned into () as it is for Call.
const bind::RecordField tail_call_fields[] = {
    bind::field<&TailCallState::func>("func", "The function to call."),
    bind::field<&TailCallState::args>("args", "Positional arguments."),
    bind::field<&TailCallState::kwargs>("kwargs", "Keyword arguments."),
};

const bind::RecordSpec tail_call_record = {
    .name = "TailCall",
    .constructor = &tail_call_new_sig,
    .doc = "Signal value to trigger a tail-call jump.",
    .fields = tail_call_fields,
    .repr = "<TailCall {func}>",
    .state = bind::StateForm::AllOrNothing,
};

// ---- Params ---------------------------------------------------------------

struct ParamsState {
  Field args;
  Field kwargs;
};

// The declaration breaks a cycle: params_record points to params_new, which needs ParamsClass,
// which needs params_record.
extern const bind::RecordSpec params_record;
using ParamsClass = bind::Record<ParamsState, params_record>;

const bind::Signature params_new_sig("Params.__new__", "(args=None, kwargs=None)");

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(params_new_sig, args, kwargs, a)) return nullptr;
  ParamsState state{params_args(a[0]), params_kwargs(a[1])};
  // Null means that an allocation failed and left its exception set, so null is returned before an
  // object is made.
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return ParamsClass::make(type, std::move(state));
}

// A new Params of () and {}.
PyObject* empty_params() {
  // Built anew on each call. One shared instance would share its writable kwargs dict, and a
  // change made through one CallMember would show in the others.
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Params, "Params");
  if (!tp) return nullptr;
  ParamsState state{params_args(nullptr), params_kwargs(nullptr)};
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return ParamsClass::make(tp, std::move(state));
}

// The state is stored as it is: a non-tuple `args` is not wrapped then.
const bind::RecordField params_fields[] = {
    bind::field<&ParamsState::args>("args", "Positional arguments.", kWritable | kNewArg),
    bind::field<&ParamsState::kwargs>("kwargs", "Keyword arguments.", kWritable | kNewArg),
};

const bind::RecordSpec params_record = {
    .name = "Params",
    .constructor = &params_new_sig,
    .make = params_new,
    .doc = "Parameter container for function/method calls.",
    .fields = params_fields,
    .repr = "<Params {args} {kwargs}>",
    .state = bind::StateForm::AllOrNothing,
};

// ---- Call -----------------------------------------------------------------

struct CallState {
  Field func;
  Field args;
  Field kwargs;
  // The constructor has no parameter for positions, so both stay -1 until they are assigned
  // through the writable fields.
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

extern const bind::RecordSpec call_record;
using CallClass = bind::Record<CallState, call_record>;

const bind::Signature call_new_sig("Call.__new__", "(func, args=None, kwargs=None)");

// Shares its two helpers with Params, so Call(f, 5) holds args (5,) and a new empty dict. func is
// required by the signature and is stored as given, without a check that it can be called.
PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(call_new_sig, args, kwargs, a)) return nullptr;
  CallState state{Field::of(a[0]), params_args(a[1]), params_kwargs(a[2])};
  if (!state.args.get() || !state.kwargs.get()) return nullptr;
  return CallClass::make(type, std::move(state));
}

const bind::RecordField call_fields[] = {
    bind::field<&CallState::func>("func", "The called expression.", kWritable | kNewArg),
    bind::field<&CallState::args>("args", "Positional arguments.", kWritable | kNewArg),
    bind::field<&CallState::kwargs>("kwargs", "Keyword arguments.", kWritable | kNewArg),
    bind::field<&CallState::start_byte>("start_byte", "Source start position (-1 if unavailable).", kWritable),
    bind::field<&CallState::end_byte>("end_byte", "Source end position (-1 if unavailable).", kWritable),
};

const bind::RecordSpec call_record = {
    .name = "Call",
    .constructor = &call_new_sig,
    .make = call_new,
    .doc = "Function call: func(args, kwargs)",
    .fields = call_fields,
    .repr = "<Call {func} {args} {kwargs}>",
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

extern const bind::RecordSpec member_record;
extern const bind::RecordSpec call_member_record;
using MemberClass = bind::Record<MemberState, member_record>;
using CallMemberClass = bind::Record<CallMemberState, call_member_record>;

const bind::Signature member_new_sig("Member.__new__", "(ident)");

const bind::RecordField member_fields[] = {
    bind::field<&MemberState::ident>("ident", "The attribute name.", kWritable | kNewArg),
};

// CallMember names Member as its base, and CPython refuses a base type that does not allow
// subclassing, so subclassable has to stay true.
const bind::RecordSpec member_record = {
    .name = "Member",
    .constructor = &member_new_sig,
    .doc = "Attribute access member: .attr",
    .fields = member_fields,
    .repr = "<Member {ident}>",
    .subclassable = true,
};

const bind::Signature call_member_new_sig("CallMember.__new__", "(ident, params=None)");

PyObject* call_member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(call_member_new_sig, args, kwargs, a)) return nullptr;
  PyObject* params = a.get(1, Py_None);
  // Both branches end with one owned reference for Field::take: empty_params returns a new one,
  // while the bound argument is borrowed and needs the Py_INCREF. A given Params is stored itself,
  // not copied, so nodes built from the same one share later changes to it.
  if (params == Py_None) {
    params = empty_params();
    if (!params) return nullptr;
  } else {
    if (!bind::instance_of(params, type_object_Params, "Params", "params")) return nullptr;
    Py_INCREF(params);
  }
  return CallMemberClass::make(type, CallMemberState{MemberState{Field::of(a[0])}, Field::take(params)});
}

// Check function for `params`, keeping the rule of call_member_new that the field holds a Params;
// call_member_repr depends on it when it borrows the field as a ParamsState. There is no None case
// here, so None does not stand for empty arguments as it does in the constructor. On success out
// holds a new reference.
bool params_only(PyObject* value, const char* name, bind::FieldValue& out) {
  if (!bind::instance_of(value, type_object_Params, "Params", name)) return false;
  out.object = Py_NewRef(value);
  return true;
}

// Shows the contents of the Params rather than the Params node: ident "get" with args (1,) and
// kwargs {} prints as CallMember 'get' (1,) {} within angle brackets.
PyObject* call_member_repr(PyObject* self) {
  auto s = bind::borrow<CallMemberState>(self);
  if (!s) return nullptr;
  auto p = bind::borrow<ParamsState>(s->params.get());
  if (!p) {
    // A Params being rewritten under our feet is not this object's error.
    PyErr_Clear();
    // The failed borrow's own exception is cleared first, so that the one raised here takes its
    // place.
    return bind::panic_borrow_error(bind::BorrowError::MutablyBorrowed);
  }
  // Both borrows last until the return, because %R runs the objects' Python reprs while their
  // fields are being read.
  return PyUnicode_FromFormat("<CallMember %R %R %R>", s->member.ident.get(), p->args.get(), p->kwargs.get());
}

// `ident` is reached in two steps, through the nested MemberState and then its field. `params`
// names params_only, so a write cannot put in an object of another type.
const bind::RecordField call_member_fields[] = {
    bind::field<&CallMemberState::member, &MemberState::ident>("ident", "The attribute name.", kWritable | kNewArg),
    bind::field<&CallMemberState::params>("params", "The call's arguments (a Params).", kWritable | kNewArg,
                                          params_only),
};

const bind::ClassItem call_member_items[] = {
    bind::slot(Py_tp_repr, call_member_repr),
};

// There is no repr template here, unlike in the other specs; the repr slot comes from
// call_member_items. The base is given as a getter and not as a type object, so filling this table
// does not need Member to exist yet.
const bind::RecordSpec call_member_record = {
    .name = "CallMember",
    .constructor = &call_member_new_sig,
    .make = call_member_new,
    .doc = "Method call member: .method(args)",
    .fields = call_member_fields,
    .base = type_object_Member,
    .base_name = "Member",
    .items = call_member_items,
};

// ---- SetAttrTarget --------------------------------------------------------

struct SetAttrTargetState {
  Field base;
  Field members;
};

extern const bind::RecordSpec set_attr_target_record;
using SetAttrTargetClass = bind::Record<SetAttrTargetState, set_attr_target_record>;

const bind::Signature set_attr_target_new_sig("SetAttrTarget.__new__", "(base, members)");

// The spec has no make function and the entries no check function, so nothing here converts or
// tests the two values; keeping `members` a proper chain is up to the code that builds the node.
const bind::RecordField set_attr_target_fields[] = {
    bind::field<&SetAttrTargetState::base>("base", "The object assigned to.", kWritable | kNewArg),
    bind::field<&SetAttrTargetState::members>("members", "The attribute chain (Member and CallMember nodes).",
                                              kWritable | kNewArg),
};

const bind::RecordSpec set_attr_target_record = {
    .name = "SetAttrTarget",
    .constructor = &set_attr_target_new_sig,
    .doc = "Target for attribute assignment: obj.attr = value",
    .fields = set_attr_target_fields,
    .repr = "<SetAttrTarget {base} {members}>",
};

}  // namespace call_nodes_detail

PyTypeObject* type_object_TailCall() { return call_nodes_detail::TailCallClass::type_object(); }
PyTypeObject* type_object_Params() { return call_nodes_detail::ParamsClass::type_object(); }
PyTypeObject* type_object_Call() { return call_nodes_detail::CallClass::type_object(); }
PyTypeObject* type_object_Member() { return call_nodes_detail::MemberClass::type_object(); }
PyTypeObject* type_object_CallMember() { return call_nodes_detail::CallMemberClass::type_object(); }
PyTypeObject* type_object_SetAttrTarget() { return call_nodes_detail::SetAttrTargetClass::type_object(); }

// Adds the classes in table order and stops at the first failure, without removing those already
// added. TailCall is not in the table, so it is not published here although it has a getter.
int register_ir_nodes(PyObject* module) {
  struct Entry {
    const char* name;
    PyTypeObject* (*getter)();
  };
  // Holds getters because function addresses are constants and can be constexpr, while type
  // objects come from calls at run time.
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
