// Declaration converters: struct and trait declarations with their members,
// and the parameter lists and type texts that lambdas share. Enum and union
// declarations have no rule and keep their text.
//
// A declaration written on one row stays on one row while it fits; one
// written over several rows gets a broken body, members that shared a row
// staying on one line. Heads, parameter lists and types never break. A
// comment that these rules cannot place makes the smallest construct around
// it keep its text: a member, a parameter list, a type, or the whole
// declaration for a comment in its head.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/pretty/convert.h"
#include "brisel_tools/src/pretty/doc.h"

namespace brisel::tools::pretty {

std::span<const ConverterEntry> declaration_converters();

DocId convert_struct(ConvertContext& cx, TSNode node);
DocId convert_trait(ConvertContext& cx, TSNode node);
// "extends(A, B)" of a `struct_extends` or `trait_extends` node.
DocId convert_extends(ConvertContext& cx, TSNode node);
// The member entries of a declaration's body, in source order: members and
// comments that share a row form one entry. `name` is skipped.
std::vector<StatementItem> collect_members(ConvertContext& cx, TSNode node, TSNode name);
// The parameters of a `lambda_params` node: "a, b=2, c: int = 3, *rest".
DocId convert_params(ConvertContext& cx, TSNode node);
// A type annotation on one line: "list[int] | None", "(int, str) -> bool".
// Comments inside take no part; `annotation` below keeps such a type's text.
std::string type_to_string(TSNode node, std::string_view source);
// ": " and the type, or ": " and the type's text when a comment is inside.
DocId annotation(ConvertContext& cx, TSNode type);

}  // namespace brisel::tools::pretty
