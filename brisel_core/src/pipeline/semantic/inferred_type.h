// The static type of the semantic checks (`InferredType`) as a value: its
// text form, structural equality and deep copies, and lists of typed names.
//
// Sixteen variants with fixed indices (the variant order below): 0 Int,
// 1 Float, 2 Str, 3 Bool, 4 None, 5 List, 6 Set, 7 Dict, 8 Tuple, 9 Enum,
// 10 Union, 11 Struct, 12 OneOf, 13 Callable, 14 Unknown ("?"), 15 Never
// ("!"). Every payload is owned outright (element, key, value and result
// types, sequences, names), so copying an InferredType is always deep and
// the copy shares nothing with the original.
//
// Text forms: "list" / "set" for an Unknown or Never element, else
// "list[int]"; "dict" when key and value are both Unknown or Never, else
// "dict[?, int]"; "tuple" without a sequence, "tuple[]" for an empty one;
// a union "Option" or "Option[int]"; OneOf joined by " | " with nothing
// around; a callable "(int, str) -> float".
//
// Equality is structural: same variant, equal payloads, sequences of the
// same length pairwise equal in order (so int | str differs from
// str | int, and nested OneOf values are compared as they stand).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


namespace brisel::semantic {

struct InferredType;

// An owned child type with value semantics: copies are deep, equality
// compares the pointees. Never empty: a default box holds Unknown.
class TypeBox {
 public:
  TypeBox();
  TypeBox(InferredType type);
  TypeBox(const TypeBox& other);
  TypeBox(TypeBox&&) noexcept = default;
  TypeBox& operator=(const TypeBox& other);
  TypeBox& operator=(TypeBox&&) noexcept = default;
  ~TypeBox();

  const InferredType& operator*() const { return *ptr_; }
  InferredType& operator*() { return *ptr_; }
  const InferredType* operator->() const { return ptr_.get(); }
  InferredType* operator->() { return ptr_.get(); }

  friend bool operator==(const TypeBox& a, const TypeBox& b);

 private:
  std::unique_ptr<InferredType> ptr_;
};

namespace types {
struct Int {
  friend bool operator==(const Int&, const Int&) = default;
};
struct Float {
  friend bool operator==(const Float&, const Float&) = default;
};
struct Str {
  friend bool operator==(const Str&, const Str&) = default;
};
struct Bool {
  friend bool operator==(const Bool&, const Bool&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct List {
  TypeBox element;
  friend bool operator==(const List&, const List&) = default;
};
struct Set {
  TypeBox element;
  friend bool operator==(const Set&, const Set&) = default;
};
struct Dict {
  TypeBox key;
  TypeBox value;
  friend bool operator==(const Dict&, const Dict&) = default;
};
// An absent sequence is the plain "tuple"; a present one lists the element
// types (possibly none).
struct Tuple {
  std::optional<std::vector<InferredType>> elements;
  friend bool operator==(const Tuple&, const Tuple&);
};
struct Enum {
  std::string name;
  friend bool operator==(const Enum&, const Enum&) = default;
};
struct Union {
  std::string name;
  std::vector<InferredType> args;
  friend bool operator==(const Union&, const Union&);
};
struct Struct {
  std::string name;
  friend bool operator==(const Struct&, const Struct&) = default;
};
struct OneOf {
  std::vector<InferredType> alternatives;
  friend bool operator==(const OneOf&, const OneOf&);
};
struct Callable {
  std::vector<InferredType> params;
  TypeBox result;
  friend bool operator==(const Callable&, const Callable&);
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Never {
  friend bool operator==(const Never&, const Never&) = default;
};
}  // namespace types

struct InferredType {
  using Variant = std::variant<types::Int, types::Float, types::Str, types::Bool, types::None, types::List,
                               types::Set, types::Dict, types::Tuple, types::Enum, types::Union, types::Struct,
                               types::OneOf, types::Callable, types::Unknown, types::Never>;
  Variant v;

  template <class T>
  static constexpr bool is_alternative = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<T, std::variant_alternative_t<I, Variant>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});

  // Unknown.
  InferredType() : v(types::Unknown{}) {}
  template <class T>
    requires is_alternative<std::remove_cvref_t<T>>
  InferredType(T&& alt) : v(std::forward<T>(alt)) {}

  std::size_t index() const { return v.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v); }
  // Unknown or Never: the two types that say nothing about a value.
  bool is_unknown_or_never() const { return is<types::Unknown>() || is<types::Never>(); }

  friend bool operator==(const InferredType& a, const InferredType& b) { return a.v == b.v; }

  // Builders for the variants with payloads.
  static InferredType list(InferredType element) { return types::List{TypeBox(std::move(element))}; }
  static InferredType set(InferredType element) { return types::Set{TypeBox(std::move(element))}; }
  static InferredType dict(InferredType key, InferredType value) {
    return types::Dict{TypeBox(std::move(key)), TypeBox(std::move(value))};
  }
  static InferredType tuple() { return types::Tuple{}; }
  static InferredType tuple(std::vector<InferredType> elements) { return types::Tuple{std::move(elements)}; }
  static InferredType enum_named(std::string name) { return types::Enum{std::move(name)}; }
  static InferredType union_named(std::string name, std::vector<InferredType> args = {}) {
    return types::Union{std::move(name), std::move(args)};
  }
  static InferredType struct_named(std::string name) { return types::Struct{std::move(name)}; }
  static InferredType one_of(std::vector<InferredType> alternatives) { return types::OneOf{std::move(alternatives)}; }
  static InferredType callable(std::vector<InferredType> params, InferredType result) {
    return types::Callable{std::move(params), TypeBox(std::move(result))};
  }
};

// A parameter or field name with its type.
struct TypedName {
  std::string name;
  InferredType type;
  friend bool operator==(const TypedName&, const TypedName&) = default;
};
using TypedNames = std::vector<TypedName>;

std::string inferred_type_to_string(const InferredType& type);
void append_inferred_type(std::string& out, const InferredType& type);
inline bool inferred_type_eq(const InferredType& a, const InferredType& b) { return a == b; }
inline InferredType inferred_type_clone(const InferredType& type) { return type; }
inline TypeBox box_inferred_type(const InferredType& type) { return TypeBox(type); }
inline std::vector<InferredType> inferred_type_vec_clone(const std::vector<InferredType>& types) { return types; }
inline TypedNames clone_typed_names(const TypedNames& names) { return names; }

}  // namespace brisel::semantic
