// The Python IR node classes of `brisel._kiln`: Op, Ref, TailCall, Params,
// Lvalue, Identifier, Member, CallMember, Call and SetAttrTarget, and the
// pattern classes of `match` cases.
//
// They are plain containers that Python code builds trees of: object fields
// hold whatever they are given (by counted reference, never copied), names
// are owned texts, positions are 64-bit integers (-1 when absent). Each
// instance carries the binding layer's borrow flag: reads share it, setters
// and __setstate__ take it exclusively, and a conflict fails at once. All
// are record classes of the binding layer (bind/record.h).
#pragma once

#include <cstdint>
#include <string_view>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::ir {

PyTypeObject* type_object_Op();

// The record of an `Op` object as the compilers read it: `args` and
// `kwargs` are borrowed from the object and stay valid while the borrow
// that gave them is held.
struct OpRecordView {
  std::int32_t ident = 0;
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  bool tail = false;
  std::int64_t start_byte = -1;
};

// A shared borrow of an `Op` object's record, given back when it goes.
class OpRecordBorrow {
 public:
  OpRecordBorrow() = default;
  OpRecordBorrow(OpRecordBorrow&& o) noexcept;
  OpRecordBorrow& operator=(OpRecordBorrow&&) = delete;
  OpRecordBorrow(const OpRecordBorrow&) = delete;
  ~OpRecordBorrow();
  explicit operator bool() const { return obj_ != nullptr; }
  const OpRecordView& operator*() const { return view_; }
  const OpRecordView* operator->() const { return &view_; }

 private:
  friend OpRecordBorrow borrow_op_record(PyObject* obj);
  PyObject* obj_ = nullptr;
  OpRecordView view_;
};

// The record of `obj` when it is an `Op` instance (or subclass) that is not
// exclusively borrowed at this moment; otherwise an empty borrow, with no
// Python error set.
OpRecordBorrow borrow_op_record(PyObject* obj);
PyTypeObject* type_object_Ref();

// A shared borrow of a `Ref` object's name, given back when it goes: the
// view stays valid while it is held.
class RefNameBorrow {
 public:
  RefNameBorrow() = default;
  RefNameBorrow(RefNameBorrow&& o) noexcept;
  RefNameBorrow& operator=(RefNameBorrow&&) = delete;
  RefNameBorrow(const RefNameBorrow&) = delete;
  ~RefNameBorrow();
  explicit operator bool() const { return obj_ != nullptr; }
  std::string_view name() const { return name_; }

 private:
  friend RefNameBorrow borrow_ref_name(PyObject* obj);
  PyObject* obj_ = nullptr;
  std::string_view name_;
};

// The name of `obj` when it is a `Ref` instance (or subclass) that is not
// exclusively borrowed at this moment; otherwise an empty borrow, with no
// Python error set.
RefNameBorrow borrow_ref_name(PyObject* obj);
PyTypeObject* type_object_TailCall();
PyTypeObject* type_object_Params();
PyTypeObject* type_object_Lvalue();
PyTypeObject* type_object_Identifier();
PyTypeObject* type_object_Member();
PyTypeObject* type_object_CallMember();
PyTypeObject* type_object_Call();
PyTypeObject* type_object_SetAttrTarget();
PyTypeObject* type_object_PatternWildcard();
PyTypeObject* type_object_PatternLiteral();
PyTypeObject* type_object_PatternVar();
PyTypeObject* type_object_PatternOr();
PyTypeObject* type_object_PatternTuple();
PyTypeObject* type_object_PatternStruct();
PyTypeObject* type_object_PatternEnum();

// The kind of a pattern object, 0 to 6 in the order of the classes above
// (wildcard, literal, var, or, tuple, struct, enum), by its exact class and
// then by subclass; -1 for any other object. No Python error is left set.
int pattern_tag_of(PyObject* obj);
// A rest element of a tuple pattern: a tuple (or subclass) of two items
// whose first item is the str "*"; the second names the rest.
bool is_star_element(PyObject* obj);
// The read-only view of native trees (ir/ir_view.h has its operations).
PyTypeObject* type_object_IRNode();

// Adds Params, Lvalue, Identifier, Member, CallMember, Call and
// SetAttrTarget to the module, in this order. 0, or -1 with the Python
// error of the first failure set.
int register_ir_nodes(PyObject* module);

// Adds PatternLiteral, PatternVar, PatternWildcard, PatternOr, PatternTuple,
// PatternStruct and PatternEnum, in this order.
int register_pattern_nodes(PyObject* module);

}  // namespace brisel::kiln::ir
