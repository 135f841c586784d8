// Lambdas and their parameters, and the definitions built from them:
// structs, traits, enums and unions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

IrResult transform_lambda_expr(TSNode node, std::string_view source);
// The parameter entries: [String name, default or None, annotation or None]
// per parameter, [String "*", String name] for the variadic one.
PResult<ir::Nodes> transform_lambda_params(TSNode node, std::string_view source);
IrResult transform_variadic_param(TSNode node, std::string_view source);

// Name, annotation and default of a `struct_field` or `union_field`.
struct FieldParts {
  std::optional<std::string> name;
  ir::IR type;  // String annotation text, or None
  std::optional<ir::IR> default_value;
};
PResult<FieldParts> read_field(TSNode node, std::string_view source);

IrResult transform_struct_stmt(TSNode node, std::string_view source);
IrResult transform_trait_stmt(TSNode node, std::string_view source);
// "op_add" for ("+", 2); nothing for a symbol and count without a name.
std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t params);

IrResult transform_enum_stmt(TSNode node, std::string_view source);
IrResult transform_union_stmt(TSNode node, std::string_view source);

}  // namespace brisel::parser
