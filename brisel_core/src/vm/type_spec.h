// Runtime type descriptors: the parsed form of annotation texts such as
// "int", "list[str]", "Point", "int | None" or "(int, int) -> bool", which the
// compilers turn into check instructions and the VM tests values against.
//
// Parsing never fails: a text that does not parse is `Any`, and a union with
// an `Any` member is `Any` as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brisel::vm {

// The `CheckType` argument and the kind of a container.
enum class PrimitiveKind : std::uint8_t {
  Int = 0,
  Float = 1,
  Str = 2,
  Bool = 3,
  None = 4,
  List = 5,
  Dict = 6,
  Set = 7,
  Tuple = 8,
};

inline constexpr unsigned kPrimitiveKindCount = 9;

// "int", "float", "str", "bool", "None", "list", "dict", "set", "tuple";
// "?" for a byte above 8.
std::string_view primitive_kind_text(std::uint8_t kind);

struct TypeSpec;

namespace type_desc {
struct Any {
  friend bool operator==(const Any&, const Any&) = default;
};
struct Primitive {
  std::uint8_t kind = 0;  // a PrimitiveKind byte
  friend bool operator==(const Primitive&, const Primitive&) = default;
};
struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
struct Union {
  std::vector<TypeSpec> members;
  friend bool operator==(const Union&, const Union&);
};
struct Container {
  std::vector<TypeSpec> params;
  std::uint8_t kind = 0;  // a PrimitiveKind byte (5..8 from the parser)
  friend bool operator==(const Container&, const Container&);
};
struct Generic {
  std::string name;
  std::vector<TypeSpec> params;
  friend bool operator==(const Generic&, const Generic&);
};
struct Callable {
  std::uint32_t count = 0;
  friend bool operator==(const Callable&, const Callable&) = default;
};
}  // namespace type_desc

// Seven variants with fixed indices: 0 Any, 1 Primitive, 2 Named, 3 Union,
// 4 Container, 5 Generic, 6 Callable. Payloads are owned; copies are deep and
// equality is structural (members and parameters in order, names byte-wise).
struct TypeSpec {
  using Variant = std::variant<type_desc::Any, type_desc::Primitive, type_desc::Named, type_desc::Union, type_desc::Container, type_desc::Generic,
                               type_desc::Callable>;
  Variant v;

  TypeSpec() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TypeSpec>)
  TypeSpec(T&& alt) : v(std::forward<T>(alt)) {}

  std::size_t index() const { return v.index(); }
  bool is_any() const { return v.index() == 0; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }

  friend bool operator==(const TypeSpec&, const TypeSpec&) = default;

  static TypeSpec any() { return type_desc::Any{}; }
  static TypeSpec primitive(PrimitiveKind k) { return type_desc::Primitive{static_cast<std::uint8_t>(k)}; }
  static TypeSpec named(std::string name) { return type_desc::Named{std::move(name)}; }
  static TypeSpec union_of(std::vector<TypeSpec> members) { return type_desc::Union{std::move(members)}; }
  static TypeSpec container(PrimitiveKind k, std::vector<TypeSpec> params) {
    return type_desc::Container{std::move(params), static_cast<std::uint8_t>(k)};
  }
  static TypeSpec generic(std::string name, std::vector<TypeSpec> params) {
    return type_desc::Generic{std::move(name), std::move(params)};
  }
  static TypeSpec callable(std::uint32_t count) { return type_desc::Callable{count}; }
};

namespace type_desc {
inline bool operator==(const Union& a, const Union& b) { return a.members == b.members; }
inline bool operator==(const Container& a, const Container& b) { return a.kind == b.kind && a.params == b.params; }
inline bool operator==(const Generic& a, const Generic& b) { return a.name == b.name && a.params == b.params; }
}  // namespace type_desc

// The annotation parser. Never fails; malformed text gives Any.
TypeSpec parse_type_spec(std::string_view text);

// Display text: Any "?", a Callable "a callable taking {} argument(s)", the
// others as they are written ("list[int]", "int | str").
std::string type_spec_to_string(const TypeSpec& spec);

// Display texts joined with " | " (empty for none); the mismatch messages of
// the VM and the tree-walking executor use it.
std::string type_specs_to_string(const std::vector<TypeSpec>& specs);

inline bool type_spec_eq(const TypeSpec& a, const TypeSpec& b) { return a == b; }
inline TypeSpec type_spec_clone(const TypeSpec& s) { return s; }

}  // namespace brisel::vm
