/*
 * Turns declared union variants into a UnionType and enters those with fields into the struct
 * registry. build_union_type comes first: it rejects clashing names, resolves annotations and
 * shares one method table. register_union_struct_types then works from that result, making one
 * struct type per variant with fields, while unit variants get their methods through the type
 * method table.
 */
#include "brisel_kiln/src/vm/structs/union_registry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <unordered_set>

#include "brisel_core/src/common/text.h"

namespace brisel::kiln::vm {
namespace union_registry_detail {

// Field i's descriptor: Any for an empty or missing annotation, the first
// type parameter of that name, or the parsed annotation.
FieldSpec field_spec(const UnionVariantDef& variant, std::size_t i, const std::vector<std::string>& type_params) {
  std::string_view text;
  if (i < variant.field_annotations.size()) text = trim_unicode_whitespace(variant.field_annotations[i]);
  if (text.empty()) return brisel::vm::TypeSpec::any();
  // The whole trimmed text must equal a parameter. With parameters T and E, " E " gives index 1,
  // while List[T] goes on to the parser.
  auto param = std::find(type_params.begin(), type_params.end(), text);
  if (param != type_params.end()) return TypeParamRef{static_cast<std::uint32_t>(param - type_params.begin())};
  return brisel::vm::parse_type_spec(text);
}

}  // namespace union_registry_detail

using namespace union_registry_detail;

Result<UnionType, std::string> build_union_type(std::string name, std::vector<std::string> type_params,
                                                const std::vector<UnionVariantDef>& variants,
                                                const MethodMap& methods, TypeMethodTable* type_methods) {
  // One table serves the union and its unit variants, so the methods are copied once here and
  // shared from then on.
  auto shared = std::make_shared<MethodMap>();
  copy_method_map(methods, *shared);
  UnionType out;
  out.name = std::move(name);
  out.type_params = std::move(type_params);
  out.methods = shared;
  // Duplicates are reported before any collision with a method, whichever
  // variant comes first.
  std::unordered_set<std::string> seen;
  for (const UnionVariantDef& def : variants) {
    if (!seen.insert(def.name).second) {
      return unexpected("union '" + out.name + "': duplicate variant '" + def.name + "'");
    }
  }
  for (const UnionVariantDef& def : variants) {
    if (shared->find(def.name)) {
      return unexpected("union '" + out.name + "': method '" + def.name + "' collides with a variant of the same name");
    }
    UnionVariant v;
    v.name = def.name;
    v.qualified = out.name + "." + def.name;
    v.is_unit = def.field_names.empty();
    v.field_names = def.field_names;
    for (std::size_t i = 0; i < def.field_names.size(); ++i) {
      FieldSpec spec = field_spec(def, i, out.type_params);
      // Points into spec, so the type is copied out before spec is moved. A type parameter is
      // recorded as Any in field_types and keeps its index only in field_specs; both lists stay
      // parallel to field_names.
      const auto* concrete = std::get_if<brisel::vm::TypeSpec>(&spec);
      v.field_types.push_back(concrete ? *concrete : brisel::vm::TypeSpec::any());
      v.field_specs.push_back(std::move(spec));
    }
    // Unit variants get no struct type later, so their methods are filed under the qualified name
    // here. It must happen before v is moved away.
    if (v.is_unit && shared->size() != 0 && type_methods) type_methods->insert(v.qualified, shared);
    out.variant_names.push_back(def.name);
    out.variants.push_back(std::move(v));
  }
  return out;
}

// The pointers lead into type.variants and hold only while that vector lives unchanged.
std::vector<const UnionVariant*> struct_variants_of_union(const UnionType& type) {
  std::vector<const UnionVariant*> out;
  for (const UnionVariant& v : type.variants) {
    if (!v.is_unit) out.push_back(&v);
  }
  return out;
}

std::vector<std::uint32_t> register_union_struct_types(StructRegistry& registry, const UnionType& type) {
  // Ids follow the variants with fields, not all variants: for Empty, Full(v) the single id at
  // index 0 belongs to Full.
  std::vector<std::uint32_t> ids;
  for (const UnionVariant* v : struct_variants_of_union(type)) {
    StructType st;
    st.name = v->qualified;
    for (std::size_t i = 0; i < v->field_names.size(); ++i) {
      FieldDef f;
      f.name = v->field_names[i];
      f.type = v->field_types[i];
      st.fields.push_back(std::move(f));
    }
    if (type.methods) copy_method_map(*type.methods, st.methods);
    st.mro = {v->qualified};
    // A union declared again (a program run anew) shadows this one: its
    // slot is taken back once nothing reaches it, as a struct's is.
    st.reclaimable = true;
    std::uint32_t id = registry.register_type(std::move(st));
    // Keeps the parameter indices that the registered field types, being Any there, no longer
    // show. The id exists only after registration.
    registry.field_specs[id] = v->field_specs;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace brisel::kiln::vm
