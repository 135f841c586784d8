// Enums: named lists of variant names. In the VM a variant is a symbol whose
// text is the qualified name ("Color.Red"); the enum registry maps each such
// symbol back to its enum and variant index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

class MethodMap;
class SymbolTable;
struct EnumOps;

inline constexpr std::size_t kMaxEnumVariants = 65535;

struct EnumType {
  std::string name;
  std::vector<std::pair<std::string, std::uint32_t>> variants;  // (name, symbol id), declaration order
  std::uint32_t id = 0;
};

struct EnumVariantRef {
  std::uint32_t enum_id = 0;
  std::uint16_t index = 0;
};

struct EnumRegistry {
  std::vector<EnumType> enums;
  std::unordered_map<std::uint32_t, EnumVariantRef> by_symbol;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_name;

  // The newest enum of that name.
  const EnumType* find(std::string_view name) const;
  std::optional<EnumVariantRef> variant_of_symbol(std::uint32_t symbol) const;
};

// A new enum with the next id; "enum '{}' has {} variants, max is {}" when
// there are more than 65535 variants (nothing is registered then).
Result<std::uint32_t, std::string> register_enum(EnumRegistry& registry, std::string_view name,
                                                 const std::vector<std::string>& variants, SymbolTable& symbols);

// What a BriselEnumType holds: the enum's name and its variant names.
struct EnumDefRecord {
  std::string name;
  std::vector<std::string> variants;
};
EnumDefRecord make_enum_def(std::string name, const std::vector<std::string>& variants);

// What a BriselEnumVariant holds.
struct EnumVariantRecord {
  std::string enum_name;
  std::string variant_name;
  std::string qualified;
  std::shared_ptr<const MethodMap> methods;
};
// With a new, empty methods map.
EnumVariantRecord make_enum_variant(std::string enum_name, std::string variant_name, std::string qualified);

// True exactly when `other` is a variant object (EnumOps::is_variant_object)
// with the same enum and variant names.
bool enum_variant_eq(const EnumVariantRecord& self, PyObject* other);

// The registry's entries of the EnumOps table (find_variant,
// register_single_variant); the variant class fills the others.
void fill_enum_registry_ops(EnumOps& ops);

}  // namespace brisel::kiln::vm
