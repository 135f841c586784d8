/*
 * Registration here appends an enum to the registry's vector, and its position there becomes its
 * id. Two maps lead back into that vector: one from a variant's symbol to enum id and index, the
 * other from a name to the newest enum bearing it. Full registration interns the qualified names
 * itself, while the single-variant hook is handed a symbol already made. Comparing with a Python
 * object goes through the EnumOps table, so this code needs no Python class of its own.
 */
#include "brisel_kiln/src/vm/enums/enum_registry.h"

#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

const EnumType* EnumRegistry::find(std::string_view name) const {
  auto it = by_name.find(name);
  // The pointer leads into the vector, so a later registration may leave it dangling; keep the id
  // instead.
  return it == by_name.end() ? nullptr : &enums[it->second];
}

std::optional<EnumVariantRef> EnumRegistry::variant_of_symbol(std::uint32_t symbol) const {
  auto it = by_symbol.find(symbol);
  if (it == by_symbol.end()) return std::nullopt;
  return it->second;
}

Result<std::uint32_t, std::string> register_enum(EnumRegistry& registry, std::string_view name,
                                                 const std::vector<std::string>& variants, SymbolTable& symbols) {
  // Checked before anything changes. The limit also keeps the last index, 65534, within the 16
  // bits of EnumVariantRef.
  if (variants.size() > kMaxEnumVariants) {
    return unexpected("enum '" + std::string(name) + "' has " + std::to_string(variants.size()) +
                      " variants, max is " + std::to_string(kMaxEnumVariants));
  }
  auto id = static_cast<std::uint32_t>(registry.enums.size());
  EnumType type{std::string(name), {}, id};
  type.variants.reserve(variants.size());
  std::string qualified(name);
  qualified.push_back('.');
  const std::size_t prefix = qualified.size();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Cuts the shared buffer back to the prefix: for "Color" that is 6 characters, "Color.", ready
    // for the next variant name.
    qualified.resize(prefix);
    qualified.append(variants[i]);
    std::uint32_t symbol = symbols.intern(qualified);
    type.variants.emplace_back(variants[i], symbol);
    registry.by_symbol[symbol] = EnumVariantRef{id, static_cast<std::uint16_t>(i)};
  }
  registry.enums.push_back(std::move(type));
  // An older enum of this name keeps its id and entry, but lookups by name now reach the new one.
  registry.by_name.insert_or_assign(std::string(name), id);
  return id;
}

EnumDefRecord make_enum_def(std::string name, const std::vector<std::string>& variants) {
  return EnumDefRecord{std::move(name), variants};
}

EnumVariantRecord make_enum_variant(std::string enum_name, std::string variant_name, std::string qualified) {
  return EnumVariantRecord{std::move(enum_name), std::move(variant_name), std::move(qualified),
                           std::make_shared<MethodMap>()};
}

bool enum_variant_eq(const EnumVariantRecord& self, PyObject* other) {
  const EnumOps* ops = enum_ops();
  // Without an installed table the answer is unequal, not an error.
  if (!ops || !ops->is_variant_object || !ops->is_variant_object(other)) return false;
  std::string enum_name, variant_name;
  ops->variant_names(other, &enum_name, &variant_name);
  return enum_name == self.enum_name && variant_name == self.variant_name;
}

void fill_enum_registry_ops(EnumOps& ops) {
  ops.find_variant = [](const EnumRegistry& registry, std::string_view enum_name, std::string_view variant_name) {
    EnumOps::Lookup out;
    const EnumType* type = registry.find(enum_name);
    if (!type) return out;
    // Lets the caller tell an unknown enum from a known enum lacking the variant.
    out.enum_known = true;
    for (const auto& [name, symbol] : type->variants) {
      if (name == variant_name) out.variant_symbol = symbol;
    }
    return out;
  };
  ops.register_single_variant = [](EnumRegistry& registry, std::string_view enum_name, std::string_view variant_name,
                                   std::uint32_t symbol) {
    auto id = static_cast<std::uint32_t>(registry.enums.size());
    registry.enums.push_back(EnumType{std::string(enum_name), {{std::string(variant_name), symbol}}, id});
    registry.by_symbol[symbol] = EnumVariantRef{id, 0};
    registry.by_name.insert_or_assign(std::string(enum_name), id);
  };
}

}  // namespace brisel::kiln::vm
