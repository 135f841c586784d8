/*
 * Implements deep copying, comparison and printing for the recursive static type. A type owns its
 * children through boxes or vectors, so each of these operations recurses down the tree until it
 * reaches variants without children. Printing appends to one shared string, with the writer and
 * the join helper calling each other for nested types.
 */
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

// The recursion ends here because Unknown has no box inside.
TypeBox::TypeBox() : ptr_(std::make_unique<InferredType>()) {}
TypeBox::TypeBox(InferredType type) : ptr_(std::make_unique<InferredType>(std::move(type))) {}
// Reads through the other box's pointer, so the source must not be a moved-from box, which holds
// null until it is assigned again.
TypeBox::TypeBox(const TypeBox& other) : ptr_(std::make_unique<InferredType>(*other.ptr_)) {}
TypeBox& TypeBox::operator=(const TypeBox& other) {
  // The copy is complete before the old value is freed, so assigning from a box nested inside this
  // one's own value works.
  if (this != &other) ptr_ = std::make_unique<InferredType>(*other.ptr_);
  return *this;
}
// Defined here because unique_ptr needs the complete InferredType to delete it, and the header
// only declares it ahead of TypeBox.
TypeBox::~TypeBox() = default;

bool operator==(const TypeBox& a, const TypeBox& b) { return *a.ptr_ == *b.ptr_; }

namespace types {
// Compares the optionals, so a plain "tuple" differs from "tuple[]".
bool operator==(const Tuple& a, const Tuple& b) { return a.elements == b.elements; }
bool operator==(const Union& a, const Union& b) { return a.name == b.name && a.args == b.args; }
bool operator==(const OneOf& a, const OneOf& b) { return a.alternatives == b.alternatives; }
bool operator==(const Callable& a, const Callable& b) { return a.params == b.params && a.result == b.result; }
}  // namespace types

namespace inferred_type_impl {

void append_joined(std::string& out, const std::vector<InferredType>& items, std::string_view sep) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    append_inferred_type(out, items[i]);
  }
}

}  // namespace inferred_type_impl

using inferred_type_impl::append_joined;

void append_inferred_type(std::string& out, const InferredType& type) {
  // The visit needs an overload for every variant, so adding a variant without one here does not
  // compile.
  struct Writer {
    std::string& out;
    void operator()(const types::Int&) { out += "int"; }
    void operator()(const types::Float&) { out += "float"; }
    void operator()(const types::Str&) { out += "str"; }
    void operator()(const types::Bool&) { out += "bool"; }
    void operator()(const types::None&) { out += "None"; }
    void operator()(const types::List& t) { container("list", *t.element); }
    void operator()(const types::Set& t) { container("set", *t.element); }
    void operator()(const types::Dict& t) {
      if (t.key->is_unknown_or_never() && t.value->is_unknown_or_never()) {
        out += "dict";
        return;
      }
      out += "dict[";
      append_inferred_type(out, *t.key);
      out += ", ";
      append_inferred_type(out, *t.value);
      out += "]";
    }
    void operator()(const types::Tuple& t) {
      out += "tuple";
      if (!t.elements) return;
      out += "[";
      append_joined(out, *t.elements, ", ");
      out += "]";
    }
    void operator()(const types::Enum& t) { out += t.name; }
    void operator()(const types::Union& t) {
      out += t.name;
      if (t.args.empty()) return;
      out += "[";
      append_joined(out, t.args, ", ");
      out += "]";
    }
    void operator()(const types::Struct& t) { out += t.name; }
    // No parentheses are added, so different types can share a text: the alternatives "(int) ->
    // str" and "None" print as "(int) -> str | None", and so does a callable returning str or
    // None. Compare types with ==, not by text.
    void operator()(const types::OneOf& t) { append_joined(out, t.alternatives, " | "); }
    void operator()(const types::Callable& t) {
      out += "(";
      append_joined(out, t.params, ", ");
      out += ") -> ";
      append_inferred_type(out, *t.result);
    }
    void operator()(const types::Unknown&) { out += "?"; }
    void operator()(const types::Never&) { out += "!"; }

    void container(std::string_view name, const InferredType& element) {
      out += name;
      // Only the direct element counts: a list of lists of Unknown prints as "list[list]".
      if (element.is_unknown_or_never()) return;
      out += "[";
      append_inferred_type(out, element);
      out += "]";
    }
  };
  std::visit(Writer{out}, type.v);
}

std::string inferred_type_to_string(const InferredType& type) {
  std::string out;
  append_inferred_type(out, type);
  return out;
}

}  // namespace brisel::semantic
