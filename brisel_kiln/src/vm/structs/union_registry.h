// Tagged unions: a named set of variants, each a unit variant or a variant
// with fields, optionally generic over type parameters and with methods
// shared by all its variants.
//
// Building a union checks its variants and types their fields; the Python
// face (one BriselStructType per variant with fields, one BriselEnumVariant
// per unit variant, the BriselUnionType holding them) is made from the built
// record, and the VM registers a struct type per variant with fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/symbols.h"

namespace brisel::kiln::vm {

struct UnionVariantDef {
  std::string name;
  std::vector<std::string> field_names;
  std::vector<std::string> field_annotations;  // may be shorter than the names
};

struct UnionVariant {
  std::string name;
  std::string qualified;  // "Union.Variant"
  bool is_unit = false;
  std::vector<std::string> field_names;
  std::vector<brisel::vm::TypeSpec> field_types;  // type parameters as Any
  std::vector<FieldSpec> field_specs;             // type parameters kept
};

struct UnionType {
  std::string name;
  std::vector<std::string> variant_names;
  std::vector<std::string> type_params;
  std::vector<UnionVariant> variants;        // declaration order
  std::shared_ptr<const MethodMap> methods;  // shared by every variant
};

// "union '{}': duplicate variant '{}'" (checked over all variants first) or
// "union '{}': method '{}' collides with a variant of the same name". A unit
// variant of a union with methods
// registers them under its qualified name in `type_methods` (when given), so
// its symbols convert to variants with these methods; that registration
// stays when a later variant fails.
Result<UnionType, std::string> build_union_type(std::string name, std::vector<std::string> type_params,
                                                const std::vector<UnionVariantDef>& variants,
                                                const MethodMap& methods, TypeMethodTable* type_methods);

// The variants with fields, in declaration order.
std::vector<const UnionVariant*> struct_variants_of_union(const UnionType& type);

// What the VM does with a built union: a struct type per variant with fields
// (qualified name, the union's methods, mro [qualified name]) and its field
// descriptors in `field_specs`. Returns the new type ids in order.
std::vector<std::uint32_t> register_union_struct_types(StructRegistry& registry, const UnionType& type);

}  // namespace brisel::kiln::vm
