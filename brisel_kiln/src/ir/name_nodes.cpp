// The name-carrying node classes: `Ref` (a reference with its source span),
// `Lvalue` and `Identifier` (bare names). Their equality and hash look at
// the text alone, so equal objects hash alike in every process.
#include <cstdint>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/node_fields.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::ir {

namespace name_nodes_detail {

// ---- Ref ------------------------------------------------------------------

struct RefState {
  // Only this text enters equality and the hash; the byte positions below are carried along for
  // reporting.
  std::string ident;
  std::int64_t start_byte = -1;
  std::int64_t end_byte = -1;
};

// A namespace-level const has internal linkage unless declared extern, and the alias below needs
// the record as a template argument before its definition can be written.
extern const bind::RecordSpec ref_record;
using RefClass = bind::Record<RefState, ref_record>;

const bind::Signature ref_new_sig("Ref.__new__", "(ident=..., start_byte=..., end_byte=...)");

// Only `ident` carries the compare and hash flags, so two Refs to `x` starting at bytes 3 and 40
// are equal.
const bind::RecordField ref_fields[] = {
    bind::field<&RefState::ident>("ident", "The referenced name.", bind::kCompared | bind::kHashed),
    bind::field<&RefState::start_byte>("start_byte", "Source start position (-1 if unavailable)."),
    bind::field<&RefState::end_byte>("end_byte", "Source end position (-1 if unavailable)."),
};

const bind::RecordSpec ref_record = {
    .name = "Ref",
    .constructor = &ref_new_sig,
    .doc = "Represents a reference to an identifier in the AST.",
    .fields = ref_fields,
    .repr = "<Ref {ident}>",
    .state = bind::StateForm::AllOrNothing,
    .equality = bind::Equality::Fields,
    .hash = bind::HashForm::Fields,
};

// ---- Lvalue and Identifier -----------------------------------------------

// The two classes differ only in name, documentation and type.
struct TextState {
  std::string value;
};

extern const bind::RecordSpec lvalue_record;
extern const bind::RecordSpec identifier_record;
using LvalueClass = bind::Record<TextState, lvalue_record>;
using IdentifierClass = bind::Record<TextState, identifier_record>;

// Equal to a node of the same class with the same text, and to a str of
// that text.
template <PyTypeObject* (*Type)(), const char* Name>
PyObject* text_richcompare(PyObject* self, PyObject* other, int op) {
  // Dispatched before any borrow is taken, so `!=` follows whatever `==` answers, str operands
  // included: a node with text `x` gives false for `!= "x"`.
  if (op == Py_NE) return negated_equality(self, other);
  // An ordering such as `<` is left to the other operand; if that declines as well, Python raises
  // TypeError.
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  // This borrow lasts until return, so the text cannot be replaced during the comparison.
  auto a = bind::borrow<TextState>(self);
  if (!a) return nullptr;
  PyTypeObject* tp = bind::type_object_or_panic(Type, Name);
  if (!tp) return nullptr;
  if (PyObject_TypeCheck(other, tp)) {
    auto b = bind::borrow<TextState>(other);
    if (!b) return nullptr;
    return bool_result(a->value == b->value);
  }
  if (PyUnicode_Check(other)) {
    Py_ssize_t size = 0;
    // The UTF-8 bytes are cached inside `other` and belong to it, so there is nothing to free
    // here.
    const char* data = PyUnicode_AsUTF8AndSize(other, &size);
    if (!data) {
      // A str that has no UTF-8 form (lone surrogates) equals no name.
      PyErr_Clear();
      return bool_result(false);
    }
    // The explicit length keeps embedded NULs significant: `a\0b` does not equal `a`.
    return bool_result(a->value == std::string_view(data, static_cast<std::size_t>(size)));
  }
  // A definite False, not NotImplemented, ends the comparison here. An Lvalue and an Identifier
  // with the same text reach this line.
  return bool_result(false);
}

// A string literal cannot be a template argument, so the names handed to text_richcompare are
// arrays with static storage.
constexpr char kLvalueName[] = "Lvalue";
constexpr char kIdentifierName[] = "Identifier";

const bind::Signature lvalue_new_sig("Lvalue.__new__", "(value)");
const bind::Signature identifier_new_sig("Identifier.__new__", "(value)");

// The field is hashed but not marked as compared, because equality comes from the slot in
// lvalue_items. Both must keep using the same text, or equal nodes could hash apart.
const bind::RecordField lvalue_fields[] = {
    bind::field<&TextState::value>("value", "The assigned name.", bind::kNewArg | bind::kHashed),
};
const bind::RecordField identifier_fields[] = {
    bind::field<&TextState::value>("value", "The identifier's text.", bind::kNewArg | bind::kHashed),
};

const bind::ClassItem lvalue_items[] = {
    bind::slot(Py_tp_richcompare, text_richcompare<type_object_Lvalue, kLvalueName>),
};
const bind::ClassItem identifier_items[] = {
    bind::slot(Py_tp_richcompare, text_richcompare<type_object_Identifier, kIdentifierName>),
};

const bind::RecordSpec lvalue_record = {
    .name = "Lvalue",
    .constructor = &lvalue_new_sig,
    .doc = "Left-value in assignment (wrapper around string).",
    .fields = lvalue_fields,
    .repr = "{value}",
    .str = "{value}",
    .hash = bind::HashForm::Fields,
    .items = lvalue_items,
};

const bind::RecordSpec identifier_record = {
    .name = "Identifier",
    .constructor = &identifier_new_sig,
    .doc = "Identifier token (wrapper around string).",
    .fields = identifier_fields,
    .repr = "{value}",
    .str = "{value}",
    .hash = bind::HashForm::Fields,
    .items = identifier_items,
};

}  // namespace name_nodes_detail

PyTypeObject* type_object_Ref() { return name_nodes_detail::RefClass::type_object(); }

// The source gives up its pointer, so the shared borrow is released once, by the new holder.
RefNameBorrow::RefNameBorrow(RefNameBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), name_(o.name_) {}

// Only the borrow flag is given back; no reference count is touched. The caller must therefore
// keep the object alive for as long as this holder exists.
RefNameBorrow::~RefNameBorrow() {
  if (obj_) bind::core_of(obj_).borrow.release_shared();
}

RefNameBorrow borrow_ref_name(PyObject* obj) {
  RefNameBorrow out;
  static PyTypeObject* cached = nullptr;
  if (!bind::try_borrow_instance(obj, &type_object_Ref, cached)) return out;
  // Set only after the borrow succeeded, because the destructor releases whatever object is
  // recorded here.
  out.obj_ = obj;
  // A view into the object's own string, not a copy; it relies on the shared borrow keeping
  // writers out.
  out.name_ = bind::state_of<name_nodes_detail::RefState>(obj).ident;
  return out;
}
PyTypeObject* type_object_Lvalue() { return name_nodes_detail::LvalueClass::type_object(); }
PyTypeObject* type_object_Identifier() { return name_nodes_detail::IdentifierClass::type_object(); }

}  // namespace brisel::kiln::ir
