// The `Op` class: one IR operation (opcode number, arguments, keyword
// arguments, tail-call mark, source span).
#include <cstdint>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace op_detail {

// `args` and `kwargs` are owned references. `tail` has no constructor parameter, so a new Op
// starts with false and is marked afterwards through the writable field.
struct OpState {
  std::int32_t ident = 0;
  Field args;
  Field kwargs;
  bool tail = false;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

constexpr char kIdentName[] = "ident";
constexpr char kStartName[] = "start_byte";
constexpr char kEndName[] = "end_byte";

extern const bind::RecordSpec op_record;
using OpClass = bind::Record<OpState, op_record>;

// Spellings of operation names that differ from the enumeration's members.
struct OpAlias {
  // Compared with the lower-cased input, so an entry containing a capital letter would never
  // match.
  const char* lower;
  // Used as the attribute name on the enumeration exactly as written, without further case change.
  const char* member;
};
constexpr OpAlias kOpAliases[] = {
    {"or", "OR"},          {"bool_or", "OR"},    {"and", "AND"},      {"bool_and", "AND"},
    {"not", "NOT"},        {"bool_not", "NOT"},  {"inv", "BNOT"},     {"bit_and", "BAND"},
    {"bit_or", "BOR"},     {"bit_xor", "BXOR"},  {"set_local", "SET_LOCALS"},
};

PyObject* call_str_method(PyObject* text, const char* method) {
  return PyObject_CallMethod(text, method, nullptr);
}

// The opcode number of a name, through the package's enumeration (looked up
// afresh each time). False with the Python error set.
bool opcode_from_name(PyObject* name, std::int32_t& out) {
  // Lower-casing makes alias matching ignore case: `Bool_Or` becomes `bool_or` and then `OR`. A
  // name without an alias, such as `add`, is upper-cased to `ADD` instead.
  PyObject* lower = call_str_method(name, "lower");
  if (!lower) return false;
  PyObject* member = nullptr;
  // `low` points into the buffer of `lower`, which is why that object is released only after the
  // search.
  if (const char* low = PyUnicode_AsUTF8(lower)) {
    for (const OpAlias& a : kOpAliases) {
      if (std::string_view(low) == a.lower) {
        member = PyUnicode_FromString(a.member);
        break;
      }
    }
    // A null `member` can mean no alias or a failed conversion or allocation. The error check
    // tells them apart, so `upper` is not called with an exception pending.
    if (!member && !PyErr_Occurred()) member = call_str_method(name, "upper");
  }
  Py_DECREF(lower);
  if (!member) return false;

  PyObject* module = PyImport_ImportModule("brisel.semantic.opcode");
  PyObject* value = nullptr;
  if (module) {
    PyObject* enumeration = PyObject_GetAttrString(module, "OpCode");
    Py_DECREF(module);
    if (enumeration) {
      // A name the enumeration does not have fails here, and the lookup's own error is what the
      // caller of Op sees.
      value = PyObject_GetAttr(enumeration, member);
      Py_DECREF(enumeration);
    }
  }
  Py_DECREF(member);
  if (!value) return false;
  auto number = bind::to_i32(value, kIdentName);
  Py_DECREF(value);
  if (!number) return false;
  out = *number;
  return true;
}

const bind::Signature op_new_sig("Op.__new__", "(ident, args=None, kwargs=None, start_byte=None, end_byte=None)");

// Converts every argument before the object is made, so a failure leaves no half-built Op.
// Positions are checked before `ident`, which decides the error reported when several arguments
// are bad.
PyObject* op_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(op_new_sig, args, kwargs, a)) return nullptr;
  std::int64_t start = -1, end = -1;
  if (!optional_i64_arg(a[3], kStartName, -1, start)) return nullptr;
  if (!optional_i64_arg(a[4], kEndName, -1, end)) return nullptr;

  PyObject* ident_arg = a[0];
  std::int32_t ident = 0;
  bool have_number = false;
  // Accepts whatever offers `__index__`, bools and integer enumeration members included, not just
  // plain ints.
  if (PyIndex_Check(ident_arg)) {
    // Any integer that fits; the enumeration is not consulted for numbers.
    PyObject* pending = PyErr_GetRaisedException();
    // A number outside 32 bits, such as 2**40, fails here and its error is dropped. It then
    // reaches the str check below and ends as the TypeError about integer or string opcodes.
    auto n = bind::to_i32(ident_arg, kIdentName);
    PyErr_Clear();
    // Puts back the exception that was set on entry, if there was one; the call takes over the
    // reference.
    PyErr_SetRaisedException(pending);
    if (n) {
      ident = *n;
      have_number = true;
    }
  }
  if (!have_number) {
    if (!PyUnicode_Check(ident_arg)) {
      PyErr_SetString(PyExc_TypeError, "ident must be either an integer opcode or a string opcode name");
      return nullptr;
    }
    if (!opcode_from_name(ident_arg, ident)) return nullptr;
  }

  PyObject* op_args = a.get(1, Py_None);
  PyObject* op_kwargs = a.get(2, Py_None);
  // `take` adopts the new tuple's reference, while `of` is given an object that the caller still
  // owns. Defaults are built per call, so Ops created without `kwargs` do not share one mutable
  // dict.
  Field stored_args = op_args == Py_None ? Field::take(PyTuple_New(0)) : Field::of(op_args);
  if (!stored_args.get()) return nullptr;
  Field stored_kwargs = op_kwargs == Py_None ? Field::take(PyDict_New()) : Field::of(op_kwargs);
  if (!stored_kwargs.get()) return nullptr;
  return OpClass::make(type, OpState{ident, std::move(stored_args), std::move(stored_kwargs), false, start, end});
}

PyObject* op_get_ident_method(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  return s ? PyLong_FromLong(s->ident) : nullptr;
}
PyObject* op_get_args_method(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  return s ? s->args.new_ref() : nullptr;
}
PyObject* op_get_kwargs_method(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  // This is the stored dict itself, so a change made through the result shows in the Op.
  return s ? s->kwargs.new_ref() : nullptr;
}
PyObject* op_is_tail(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  return s ? bool_result(s->tail) : nullptr;
}

// The opcode's member name from the package's enumeration, or null (with
// no error set) when anything on the way fails.
PyObject* opcode_member_name(std::int32_t ident) {
  // Any pending exception is set aside, because the import and calls below run Python code and
  // their errors are cleared at the end.
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* name = nullptr;
  if (PyObject* module = PyImport_ImportModule("brisel.semantic.opcode")) {
    if (PyObject* enumeration = PyObject_GetAttrString(module, "OpCode")) {
      // Calls the enumeration with the number. A number without a member raises, which leaves
      // `name` null.
      if (PyObject* member = PyObject_CallFunction(enumeration, "l", static_cast<long>(ident))) {
        name = PyObject_GetAttrString(member, "name");
        Py_DECREF(member);
      }
      Py_DECREF(enumeration);
    }
    Py_DECREF(module);
  }
  // op_repr formats this with `%U`, which requires a str object.
  if (name && !PyUnicode_Check(name)) Py_CLEAR(name);
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return name;
}

// Gives text such as `<Op ADD (1, 2) {}>`, or the bare number when the enumeration has no name for
// it. The shared borrow is held while the arguments' own reprs run, so code in them that tries to
// write to this Op meets a borrow conflict.
PyObject* op_repr(PyObject* self) {
  auto s = bind::borrow<OpState>(self);
  if (!s) return nullptr;
  PyObject* args = PyObject_Repr(s->args.get());
  if (!args) return nullptr;
  PyObject* kwargs = PyObject_Repr(s->kwargs.get());
  if (!kwargs) {
    Py_DECREF(args);
    return nullptr;
  }
  PyObject* name = opcode_member_name(s->ident);
  if (!name) name = PyUnicode_FromFormat("%ld", static_cast<long>(s->ident));
  PyObject* r = name ? PyUnicode_FromFormat("<Op %U %U %U>", name, args, kwargs) : nullptr;
  Py_XDECREF(name);
  Py_DECREF(args);
  Py_DECREF(kwargs);
  return r;
}

// The truth value of `a == b` through the interpreter's equality; -1 on error.
int python_equal(PyObject* a, PyObject* b) {
  PyObject* eq = PyObject_RichCompare(a, b, Py_EQ);
  if (!eq) return -1;
  // This can fail too, when the comparison result has no truth value; the -1 is passed on with its
  // error set.
  int truth = PyObject_IsTrue(eq);
  Py_DECREF(eq);
  return truth;
}

// Compares opcode, args and kwargs only. The tail mark and the source span are ignored, so the
// same operation at two places in a source compares equal. Orderings raise TypeError directly and
// do not defer to the other operand.
PyObject* op_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) {
    PyErr_SetString(PyExc_TypeError, "Not implemented");
    return nullptr;
  }
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Op, "Op");
  if (!tp) return nullptr;
  if (!PyObject_TypeCheck(other, tp)) Py_RETURN_NOTIMPLEMENTED;
  auto a = bind::borrow<OpState>(self);
  if (!a) return nullptr;
  auto b = bind::borrow<OpState>(other);
  // A busy `other` is answered with NotImplemented, whereas a busy `self` above raises.
  if (!b) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = false;
  // The integer check comes first because comparing the containers may run arbitrary Python code.
  if (a->ident == b->ident) {
    // Both borrows stay held while the element comparisons run.
    int r = python_equal(a->args.get(), b->args.get());
    if (r < 0) return nullptr;
    if (r) {
      r = python_equal(a->kwargs.get(), b->kwargs.get());
      if (r < 0) return nullptr;
    }
    // `r` is the kwargs result when args were equal, and otherwise the 0 from args, so both must
    // match.
    equal = r != 0;
  }
  return bool_result(op == Py_EQ ? equal : !equal);
}

// Unpickling passes this tuple to the constructor, which requires `ident`. The 0 only satisfies
// that requirement, and the real values arrive with the state. The borrow makes the call fail
// while the Op is being written to.
PyObject* op_getnewargs(PyObject* self, PyObject*) {
  auto s = bind::borrow<OpState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("(i)", 0);
}

const bind::ClassItem op_items[] = {
    bind::method("get_ident", op_get_ident_method),
    bind::method("get_args", op_get_args_method),
    bind::method("get_kwargs", op_get_kwargs_method),
    bind::method("is_tail", op_is_tail),
    bind::method("__getnewargs__", op_getnewargs),
    bind::slot(Py_tp_repr, op_repr),
    bind::slot(Py_tp_richcompare, op_richcompare),
};

using bind::kWritable;

// No compare or hash flags appear here because op_richcompare decides equality by hand. A field
// added here does not take part in equality until that function handles it.
const bind::RecordField op_fields[] = {
    bind::field<&OpState::ident>("ident", "IR opcode number.", kWritable),
    bind::field<&OpState::args>("args", "Positional arguments.", kWritable),
    bind::field<&OpState::kwargs>("kwargs", "Keyword arguments.", kWritable),
    bind::field<&OpState::tail>("tail", "Tail-call mark.", kWritable),
    bind::field<&OpState::start_byte>("start_byte", "Source start position (-1 if unavailable).", kWritable),
    bind::field<&OpState::end_byte>("end_byte", "Source end position (-1 if unavailable).", kWritable),
};

// Every state value is converted before any field changes.
const bind::RecordSpec op_record = {
    .name = "Op",
    .constructor = &op_new_sig,
    .make = op_new,
    .doc = "",
    .fields = op_fields,
    .state = bind::StateForm::AllOrNothing,
    .subclassable = true,
    .items = op_items,
};

}  // namespace op_detail

PyTypeObject* type_object_Op() { return op_detail::OpClass::type_object(); }

// Emptying the source's pointer keeps the shared count balanced, since a moved-from holder then
// releases nothing.
OpRecordBorrow::OpRecordBorrow(OpRecordBorrow&& o) noexcept
    : obj_(std::exchange(o.obj_, nullptr)), view_(o.view_) {}

OpRecordBorrow::~OpRecordBorrow() {
  if (obj_) bind::core_of(obj_).borrow.release_shared();
}

// Takes no reference to `obj`, so the caller must keep it alive until the returned borrow is gone.
OpRecordBorrow borrow_op_record(PyObject* obj) {
  OpRecordBorrow out;
  static PyTypeObject* cached = nullptr;
  if (!bind::try_borrow_instance(obj, &type_object_Op, cached)) return out;
  const auto& s = bind::state_of<op_detail::OpState>(obj);
  out.obj_ = obj;
  // `args` and `kwargs` are raw pointers without references of their own. Code that keeps either
  // beyond the borrow must take a reference first. The end position is not part of the view.
  out.view_ = OpRecordView{s.ident, s.args.get(), s.kwargs.get(), s.tail, s.start_byte};
  return out;
}

}  // namespace brisel::kiln::ir
