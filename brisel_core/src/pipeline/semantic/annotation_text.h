// Splitting annotation texts into their parts, as the static types of the
// semantic checks read them. Texts are trimmed of Unicode white space.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::semantic {

// The alternatives of "a | b": split at each "|" outside brackets and
// parentheses and before any top-level "->" (a callable's return part is
// never split); parts trimmed.
std::vector<std::string_view> split_union_annotation(std::string_view text);

// "(p1, p2) -> r": the parameter texts and the return text. The ")"
// matching the first "(" is found counting "(" and "[" as opening and ")"
// and "]" as closing; "->" and a non-empty return text must follow.
// Parameters are split at top-level commas and trimmed; an empty last part
// is dropped, so "()" has none. Nothing for any other text.
struct CallableSpec {
  std::vector<std::string_view> params;
  std::string_view result;
};
std::optional<CallableSpec> parse_callable_spec(std::string_view text);

// "list", "dict", "set" or "tuple" when that is the trimmed text before the
// first "[" (or the whole text without one).
std::optional<std::string_view> container_type_name(std::string_view text);

// The text between the first "[" and the last "]" split at top-level
// commas, parts trimmed, an empty last part dropped; empty without such a
// bracket pair or with nothing between the brackets.
std::vector<std::string_view> split_type_params(std::string_view text);

}  // namespace brisel::semantic
